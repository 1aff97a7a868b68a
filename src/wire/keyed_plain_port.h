#pragma once

#include "platform/datagram_endpoint.h"

#include <QString>
#include <QtGlobal>

#include <memory>

namespace kestro {

class ServerSession;

// The plain port of a server that requires a key. It answers "ping" with "ready", so that a
// client without the key still learns the server is there, and every request with one
// "message:" saying that a key is required, when that answer weighs no more than
// kUnverifiedAnswerFactor times the request (a forged sender gets nothing bigger than it sent).
// It never dials, hangs up, lists, subscribes or ends for a plain datagram; what is not a
// request is ignored. Admission applies as on the secure port.
class KeyedPlainPort {
  public:
    KeyedPlainPort(ServerSession& session, std::unique_ptr<DatagramEndpoint> endpoint);
    ~KeyedPlainPort();
    KeyedPlainPort(const KeyedPlainPort&) = delete;
    KeyedPlainPort& operator=(const KeyedPlainPort&) = delete;

    // Binds the port the way the handshake binds the secure one: a "ping" to `host`.
    // Returns the error of the bind (DatagramEndpoint::bindError()): SocketError::None when the
    // port is held.
    int open(const QString& host);
    void close();

    quint64 requestsRefused() const { return requestsRefused_; }
    quint64 datagramsIgnored() const { return datagramsIgnored_; }

  private:
    void receive(const Datagram& datagram);

    ServerSession& session_;
    std::unique_ptr<DatagramEndpoint> endpoint_;
    quint64 requestsRefused_ = 0;
    quint64 datagramsIgnored_ = 0;
};

}  // namespace kestro

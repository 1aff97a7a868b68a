#pragma once

#include "server/operation_observer.h"

#include <QString>

namespace kestro {

class ServerSession;
struct Catalogue;

// The sender of the request being served: every answer goes back to it, from the local
// address the request reached.
struct Requester {
    ServerSession& session;
    QString ip;
    QString localIp;
    void send(const QString& text) const;
};

// The datagram front of the server's operations: each report of an operation goes to the
// requester as the datagram it has always been ("message:" or "status:" with the catalogue's
// text in the user's language).
class DatagramReplies : public OperationObserver {
  public:
    DatagramReplies(const Requester& requester, const Catalogue& msg);

    void connecting(const QString& entry) override;
    void refused(const Refusal& refusal) override;
    void dialState(quint32 state) override;
    void connectEnded(ConnectResult result) override;
    void disconnectEnded(HangUpResult result) override;

  private:
    const Requester& requester_;
    const Catalogue& msg_;
};

// "connect:" + entry: dials the entry and reports each change of the connection state until it
// is connected or the time limit has passed.
void serveConnect(ServerSession& session, const Requester& requester, const QString& text);

// "disconnect": hangs up the active connection after the line-activity check and the local
// user's consent.
void serveDisconnect(ServerSession& session, const Requester& requester);

}  // namespace kestro

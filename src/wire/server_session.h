#pragma once

#include "core/admission.h"
#include "server/uplink_server.h"
#include "wire/admission_gate.h"
#include "wire/return_proof.h"
#include "wire/session.h"

#include <QString>

#include <memory>

namespace kestro {

class KeyedPlainPort;
class WatchService;

// Whom a server acts for. Set before the first datagram can arrive.
struct ServingRules {
    QString ipFilter;   // accepted sender-address prefix; empty = all
    AllowPolicy allow;  // whom it acts for besides the prefix (KESTRO_ALLOW)
};

// The server's side of one run: whom it serves, its operations and state (UplinkServer), which
// the datagram front serves, the watch service and, with a key, the plain port. A server never
// acts on what only a client should receive.
class ServerSession : public Session {
  public:
    ServerSession(Program& program, DatagramLink& link);
    ~ServerSession() override;

    ServingRules serving;

    // Whom the server acts for; every datagram passes it first.
    AdmissionGate admission{program, serving.allow, serving.ipFilter};

    // The server's operations and state.
    UplinkServer uplinkServer{program};

    // The senders that have answered the server's "ping": only their "connect:" and
    // "disconnect" are served; the others' wait for their answer.
    ReturnProof returnProof;

    // A keyed server's plain port, opened with the status window's endpoint; null otherwise.
    KeyedPlainPort* plainPort() { return plainPort_.get(); }

    // The server's watchers, made on first use; they hear of the server's changes from then on.
    WatchService& watchService();

    // What only a client should receive ("canclos", results, watch notices), dropped unread.
    quint64 clientRepliesIgnored = 0;

  protected:
    void statusWindowLoading() override;
    void statusWindowUnloaded() override;

  private:
    std::unique_ptr<WatchService> watchService_;
    std::unique_ptr<KeyedPlainPort> plainPort_;
};

}  // namespace kestro

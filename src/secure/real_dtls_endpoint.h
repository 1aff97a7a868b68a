#pragma once

#include "platform/datagram_endpoint.h"
#include "platform/real_datagram_endpoint.h"
#include "platform/time_service.h"
#include "secure/key_file.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QObject>
#include <QSslConfiguration>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QDtls;
class QDtlsClientVerifier;
class QUdpSocket;

namespace kestro {

struct DtlsEndpointConfig {
    EndpointConfig endpoint;  // its port is the secure port (KESTRO_SECURE_PORT)
    bool server = false;
    // The keys accepted, by identity; a client offers the first one.
    std::vector<PresharedKey> keys;

    // Most open sessions a server keeps; a handshake that completes beyond them ends the
    // session heard from least recently.
    int maxSessions = 64;
    // Most handshakes in progress, apart from the open sessions; a verified newcomer beyond
    // them takes the place of the fresh handshake heard from least recently (one whose client
    // has not answered the server's flight yet), so hellos that never finish push out no open
    // session and no handshake under way. With every place taken by handshakes under way, the
    // newcomer waits for its client's next try.
    int maxHandshakes = 16;
    // Most handshakes in progress of one address; its newest hello takes the place of its own
    // handshake heard from least recently, never another address's.
    int maxHandshakesPerAddress = 2;
    // Most cookie-checked hellos of one address that start a handshake in any second; more are
    // dropped and counted.
    int maxHellosPerAddressPerSecond = 8;
    // A server's session that has been silent for this long ends.
    qint64 idleMs = qint64{10} * 60'000;
    // Most received datagrams waiting for dispatch; more are dropped, as a full receive buffer
    // would drop them.
    int maxWaiting = 256;
};

// The cipher suites offered and accepted: pre-shared key with ephemeral Diffie-Hellman and an
// AEAD cipher, so every record is authenticated and a key that leaks later does not open
// recorded sessions. TLS 1.2 has no ECDHE-PSK suite with AES-GCM, so AES-GCM comes with DHE.
QStringList dtlsCipherNames();

// The DTLS settings of either end: DTLS 1.2, the suites of dtlsCipherNames() that the TLS
// library has, no certificates (the pre-shared key authenticates both ends), and the 2048-bit
// group of RFC 7919 for the DHE suites.
QSslConfiguration dtlsConfiguration();

// The datagram endpoint of a keyed copy: every message travels in a DTLS 1.2 record, one
// message per record, over a session authenticated by a pre-shared key.
//
// Sockets: without bind addresses one socket on every address of both families (IPv4 alone on
// a host without IPv6), else one socket per address ("::" takes both families). Peers are
// named in the text form of addressText(), a link-local one with its interface.
//
// Server: a sender is first made to prove that it receives at its address (the stateless
// cookie exchange of DTLS), and only then is any state kept for it; a ClientHello that arrives
// for a known address and port starts a new session there (a client that was started again).
// A session belongs to the socket its hello came in on, and its records go out through it.
// Replies go to the session heard from last of the peer's address. Sessions are bounded and end
// when idle; a session dropped is told so (close_notify).
//
// Client: the first send binds the port and starts the handshake with RemoteHost (an address
// literal), through the first socket that reaches its family; messages sent before it
// completes wait (a few) and go out when it does. A send after RemoteHost has changed starts a
// new handshake with the new address, dropping the session with the old one and what waited
// for it. A server that has been silent for ten seconds since a send is taken to have lost the
// session (it was started again): the next send opens a new one. Datagrams from anyone but the
// server's address and port, or on another socket, are dropped unread.
//
// Arrival: datagrams are read as the socket signals them and dispatched from a posted event,
// several in a turn; while more wait, a further dispatch stays posted, so a handler that pumps
// events sees the next one nested inside it, as with the plain endpoint.
class RealDtlsEndpoint : public QObject, public DatagramEndpoint {
    Q_OBJECT
  public:
    RealDtlsEndpoint(DtlsEndpointConfig config, TimeService& time);
    ~RealDtlsEndpoint() override;

    void setRemoteHost(const QString& host) override { remoteHost_ = host; }
    QString remoteHost() const override { return remoteHost_; }
    int send(const QByteArray& data) override;
    int sendTo(const QString& ip, const QByteArray& data, const QString& localIp) override;
    int bindError() const override { return bindError_; }
    void close() override;
    void setArrivalHandler(std::function<void(const Datagram&)> handler) override {
        handler_ = std::move(handler);
    }
    SessionState sessionState() const override;
    QString sessionProblem() const override { return problem_; }

    // Each failed check of a peer, as it happens.
    std::function<void(const SecureChannelEvent&)> onEvent;

    int sessionCount() const { return static_cast<int>(peers_.size()); }

  private:
    struct Peer;
    // A datagram read and the socket it came in on.
    struct Received {
        QUdpSocket* socket = nullptr;
        QNetworkDatagram datagram;
    };
    // A bound socket and the address it was bound to (QHostAddress::Any: both families).
    struct Socket {
        std::unique_ptr<QUdpSocket> udp;
        QHostAddress bound;
    };

    int bindSockets();
    int bindSocket(const QHostAddress& address);
    void readPending(QUdpSocket* socket);
    void dispatchWaiting();
    void handle(const Received& received);
    void handleAtServer(const Received& received);
    void handleAtClient(const Received& received);
    void startServerSession(const Received& received, Peer* replaced);
    void startClientSession(const QHostAddress& address);
    void flushWaiting();
    void deliver(const QByteArray& plain, const QNetworkDatagram& datagram, const QString& ip);
    Peer* findPeer(const QUdpSocket* socket, const QHostAddress& address, quint16 port);
    // The first socket that can send to `address`; nullptr when none can.
    QUdpSocket* socketFor(const QHostAddress& address) const;
    void dropPeer(Peer* peer, bool tellPeer);
    // False when the newcomer from `address` gets no place now.
    bool makeRoomForHandshake(const QHostAddress& address);
    // Counts a verified hello of `address`; false when its second is full.
    bool admitHello(const QString& ip);
    void makeRoomForSession(const Peer* newcomer);
    void sweepIdle();
    void report(SecureChannelEvent::Kind kind, const QString& ip, const QString& detail = {});
    std::unique_ptr<QDtls> newDtls(bool serverMode, QUdpSocket* socket);

    DtlsEndpointConfig config_;
    TimeService& time_;
    QSslConfiguration tls_;
    std::vector<Socket> sockets_;
    std::unique_ptr<QDtlsClientVerifier> verifier_;
    std::vector<std::unique_ptr<Peer>> peers_;
    // Verified hellos per address in the current second: when it began (monotonic ms), how many.
    struct HelloCount {
        qint64 sinceMs = 0;
        int count = 0;
    };
    std::unordered_map<QString, HelloCount> hellos_;
    std::deque<Received> waiting_;  // received, not dispatched yet
    bool dispatchPosted_ = false;
    std::unique_ptr<TimerHandle> sweep_;
    QString remoteHost_;
    bool bindAttempted_ = false;
    int bindError_ = SocketError::None;
    bool closed_ = false;
    // Client: the session with the server, what waits for its handshake, why it failed.
    std::unique_ptr<Peer> server_;
    std::vector<QByteArray> unsent_;
    QString problem_;
    bool heardFromServer_ = false;
    // Since when the client's sends have gone unanswered; empty after the server's last record.
    std::optional<qint64> unansweredSinceMs_;
    std::function<void(const Datagram&)> handler_;
};

}  // namespace kestro

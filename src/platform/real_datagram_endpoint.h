#pragma once

#include "platform/datagram_endpoint.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>

#include <sys/socket.h>

#include <array>
#include <memory>
#include <vector>

namespace kestro {

// Where the endpoint listens and sends: the port (KESTRO_PORT) as local and remote port, the
// addresses (KESTRO_BIND) as local addresses; none: every local address of both families.
struct EndpointConfig {
    quint16 port = 0;
    std::vector<QHostAddress> bindAddresses;
};

// The UDP endpoint. Its sockets are bound exclusively (no address sharing) at the first send:
// without bind addresses one socket on every address of both families (an IPv6 socket that
// also hears IPv4, so that one descriptor serves both; a host without IPv6 gets an IPv4 one),
// otherwise one socket per address.
//
// Arrival: each datagram is read from its socket and handed to the handler at once, from the
// socket's notifier, one datagram per read. A handler that waits runs the event loop, which
// reads and dispatches the next datagram nested inside it; datagrams that are not read yet wait
// in the sockets' receive buffers, in order, so the endpoint itself holds none. The plain socket
// calls keep the path short: one read and one write per request, no copy between queues and
// no posted event per datagram.
//
// Addresses: senders and local addresses are written as addressText() writes them. The sockets
// ask the host for each datagram's destination and arrival interface (IP_PKTINFO,
// IPV6_PKTINFO), and a reply names its source address the same way, so that a socket bound to
// every address answers from the address each request reached; a link-local sender carries its
// arrival interface as its zone, and a reply to it leaves on that interface.
class RealDatagramEndpoint : public QObject, public DatagramEndpoint {
    Q_OBJECT
  public:
    explicit RealDatagramEndpoint(EndpointConfig config);
    ~RealDatagramEndpoint() override;

    void setRemoteHost(const QString& host) override { remoteHost_ = host; }
    QString remoteHost() const override { return remoteHost_; }
    int send(const QByteArray& data) override;
    int sendTo(const QString& ip, const QByteArray& data, const QString& localIp) override;
    int bindError() const override { return bindError_; }
    void close() override;
    void setArrivalHandler(std::function<void(const Datagram&)> handler) override {
        handler_ = std::move(handler);
    }

  private:
    struct Socket {
        int fd = -1;
        int family = AF_UNSPEC;
        QString boundText;  // the address it is bound to; empty: every address
        std::unique_ptr<QSocketNotifier> notifier;
    };

    int bindSockets();
    int bindSocket(const QHostAddress& address, bool everyAddress);
    void readPending(int fd);
    // The socket that sends to `address`, from `localIp` when that is given; null when none can.
    const Socket* socketFor(const QHostAddress& address, const QString& localIp) const;
    int sendToAddress(const QHostAddress& address, const QByteArray& data);
    // `source` is a control message naming the source address, or empty for the host's choice.
    int sendToSockaddr(int fd, const sockaddr_storage& to, socklen_t length, const QByteArray& data,
                       const std::vector<char>& source = {});
    // Makes lastSource_ name `localIp`; false when it is no address.
    bool prepareSource(const QString& localIp);

    EndpointConfig config_;
    // Bound; none before the first send, after a failed bind and after close.
    std::vector<Socket> sockets_;
    QString remoteHost_;
    bool bindAttempted_ = false;
    int bindError_ = SocketError::None;
    bool closed_ = false;
    std::vector<char> buffer_;  // one datagram, read before it is copied out
    // The last sender's and the last receiver's address in both forms: a server mostly hears
    // from and answers one client after another, so each is formatted or parsed once per run
    // of datagrams from it, not once per datagram.
    std::array<unsigned char, sizeof(sockaddr_storage)> lastFrom_{};
    QString lastFromText_;
    QString lastToText_;
    QString lastToLocalText_;
    int lastToFd_ = -1;
    bool lastToNamesSource_ = false;  // the last reply's control message names its source
    sockaddr_storage lastTo_{};
    socklen_t lastToLength_ = 0;
    // The last arrival's local address and interface, raw (as the control message held them)
    // and as text, and the last reply's source address as text and as the control message
    // that names it.
    std::array<unsigned char, 16> lastLocal_{};
    int lastLocalInterface_ = 0;
    QString lastLocalText_;
    QString lastSourceText_;
    std::vector<char> lastSource_;
    std::function<void(const Datagram&)> handler_;
};

}  // namespace kestro

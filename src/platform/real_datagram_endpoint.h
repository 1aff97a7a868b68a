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
// address (KESTRO_BIND) as local address.
struct EndpointConfig {
    quint16 port = 0;
    QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
};

// The UDP endpoint. The socket is bound exclusively (no address sharing) at the first send.
//
// Arrival: each datagram is read from the socket and handed to the handler at once, from the
// socket's notifier, one datagram per read. A handler that waits runs the event loop, which
// reads and dispatches the next datagram nested inside it; datagrams that are not read yet wait
// in the socket's receive buffer, in order, so the endpoint itself holds none. The plain socket
// calls keep the path short: one read and one write per request, no copy between queues and
// no posted event per datagram.
//
// Addresses: the socket asks the host for each datagram's destination and arrival interface
// (IP_PKTINFO, and IPV6_PKTINFO on an IPv6 socket), and a reply names its source address the
// same way, so that a socket bound to every address answers from the address each request
// reached.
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
    int bindSocket();
    void readPending();
    int socketFamily() const;
    // `address` at the remote port, in the socket's family; an error number when the endpoint
    // cannot send there.
    int remoteSockaddr(const QHostAddress& address, sockaddr_storage& to, socklen_t& length) const;
    int sendToAddress(const QHostAddress& address, const QByteArray& data);
    // `source` is a control message naming the source address, or empty for the host's choice.
    int sendToSockaddr(const sockaddr_storage& to, socklen_t length, const QByteArray& data,
                       const std::vector<char>& source = {});
    // Makes lastSource_ name `localIp`; false when it is no address of the socket's family.
    bool prepareSource(const QString& localIp);

    EndpointConfig config_;
    int fd_ = -1;  // bound socket; -1 before the first send, after a failed bind and after close
    std::unique_ptr<QSocketNotifier> notifier_;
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
    sockaddr_storage lastTo_{};
    socklen_t lastToLength_ = 0;
    // The last arrival's local address, raw (as the control message held it) and as text, and
    // the last reply's source address as text and as the control message that names it.
    std::array<unsigned char, 16> lastLocal_{};
    QString lastLocalText_;
    QString lastSourceText_;
    std::vector<char> lastSource_;
    std::function<void(const Datagram&)> handler_;
};

}  // namespace kestro

#include "platform/real_datagram_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro {

namespace {

// The largest UDP payload over IPv4 is 65,507 bytes; one more shows a datagram was cut.
constexpr std::size_t kReceiveBufferSize = 65536;
// Datagrams read in one turn of the event loop before other events get their turn.
constexpr int kReadsPerTurn = 64;

int socketErrorNumber(int error) {
    switch (error) {
        case EADDRINUSE:
            return SocketError::AddressInUse;
        case EACCES:
        case EPERM:
            return SocketError::AccessDenied;
        case EADDRNOTAVAIL:
            return SocketError::AddressNotAvailable;
        case ENETUNREACH:
        case EHOSTUNREACH:
            return 10051;  // network unreachable
        case EMSGSIZE:
            return 10040;  // message too long
        default:
            return 10022;  // invalid argument
    }
}

// A socket address for `address` at `port`, in the family of the socket it is used with.
socklen_t toSockaddr(const QHostAddress& address, quint16 port, int family,
                     sockaddr_storage& storage) {
    storage = {};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(address.toIPv4Address());
        return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();  // IPv4 as a mapped address
    std::memcpy(&v6.sin6_addr, bytes.c, sizeof bytes.c);
    v6.sin6_scope_id = static_cast<uint32_t>(address.scopeId().toUInt());
    return sizeof v6;
}

// The sender as dotted decimal; an IPv4 sender seen through an IPv6 socket too.
QString dottedAddress(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) != nullptr)
            return QString::fromLatin1(text);
        return QString();
    }
    const QHostAddress address(reinterpret_cast<const sockaddr*>(&from));
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

EndpointConfig EndpointConfig::fromEnvironment(QString* error) {
    EndpointConfig config;
    const QByteArray port = qgetenv("KESTRO_PORT");
    if (!port.isEmpty()) {
        bool ok = false;
        const uint value = port.toUInt(&ok);
        if (ok && value > 0 && value <= 65535) {
            config.port = static_cast<quint16>(value);
        } else if (error) {
            *error =
                QStringLiteral("KESTRO_PORT is not a port number: ") + QString::fromLocal8Bit(port);
        }
    }
    const QByteArray bind = qgetenv("KESTRO_BIND");
    if (!bind.isEmpty()) {
        const QHostAddress address(QString::fromLocal8Bit(bind));
        if (!address.isNull()) {
            config.bindAddress = address;
        } else if (error) {
            *error =
                QStringLiteral("KESTRO_BIND is not an address: ") + QString::fromLocal8Bit(bind);
        }
    }
    return config;
}

RealDatagramEndpoint::RealDatagramEndpoint(EndpointConfig config) : config_(std::move(config)) {}

RealDatagramEndpoint::~RealDatagramEndpoint() {
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

int RealDatagramEndpoint::bindSocket() {
    const int family = socketFamily();
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return socketErrorNumber(errno);
    sockaddr_storage local{};
    const socklen_t length = toSockaddr(config_.bindAddress, config_.port, family, local);
    // No SO_REUSEADDR: the port belongs to one copy only.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        const int error = errno;
        ::close(fd);
        return socketErrorNumber(error);
    }
    fd_ = fd;
    buffer_.resize(kReceiveBufferSize);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &RealDatagramEndpoint::readPending);
    return SocketError::None;
}

void RealDatagramEndpoint::readPending() {
    // A handler that waits re-enters this through the event loop while the socket holds more,
    // so each datagram is dispatched nested inside the one that waits, in arrival order.
    for (int i = 0; i < kReadsPerTurn && !closed_; ++i) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // nothing more now (EAGAIN), or an error the next datagram may not have
        }
        if (std::memcmp(&from, lastFrom_.data(), sizeof from) != 0 || lastFromText_.isEmpty()) {
            std::memcpy(lastFrom_.data(), &from, sizeof from);
            lastFromText_ = dottedAddress(from);
        }
        const Datagram datagram{QByteArray(buffer_.data(), static_cast<qsizetype>(n)),
                                lastFromText_};
        if (handler_)
            handler_(datagram);
    }
}

int RealDatagramEndpoint::send(const QByteArray& data) {
    if (closed_)
        return SocketError::NotASocket;
    if (!bindAttempted_) {
        bindAttempted_ = true;
        if (const int error = bindSocket(); error != SocketError::None)
            return error;
    }
    const QHostAddress address(remoteHost_);
    if (address.isNull())
        return SocketError::HostNotFound;
    return sendToAddress(address, data);
}

int RealDatagramEndpoint::sendTo(const QString& ip, const QByteArray& data) {
    if (closed_)
        return SocketError::NotASocket;
    if (fd_ >= 0 && lastToLength_ != 0 && ip == lastToText_)
        return sendToSockaddr(lastTo_, lastToLength_, data);
    const QHostAddress address(ip);
    if (address.isNull())
        return SocketError::HostNotFound;
    const int result = sendToAddress(address, data);
    if (result == SocketError::None) {
        lastToText_ = ip;
        lastToLength_ = toSockaddr(address, config_.port, socketFamily(), lastTo_);
    }
    return result;
}

int RealDatagramEndpoint::socketFamily() const {
    return config_.bindAddress.protocol() == QAbstractSocket::IPv4Protocol ? AF_INET : AF_INET6;
}

int RealDatagramEndpoint::sendToAddress(const QHostAddress& address, const QByteArray& data) {
    if (fd_ < 0)
        return SocketError::NotASocket;
    const int family = socketFamily();
    if (family == AF_INET && address.protocol() != QAbstractSocket::IPv4Protocol)
        return 10047;  // address family not supported by the socket
    sockaddr_storage to{};
    const socklen_t length = toSockaddr(address, config_.port, family, to);
    return sendToSockaddr(to, length, data);
}

int RealDatagramEndpoint::sendToSockaddr(const sockaddr_storage& to, socklen_t length,
                                         const QByteArray& data) {
    for (;;) {
        if (::sendto(fd_, data.constData(), static_cast<std::size_t>(data.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), length) >= 0)
            return SocketError::None;
        if (errno != EINTR)
            return socketErrorNumber(errno);
    }
}

void RealDatagramEndpoint::close() {
    if (closed_)
        return;
    closed_ = true;
    // The notifier may be the caller further up the stack: disable it here, free it at the end.
    if (notifier_)
        notifier_->setEnabled(false);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace kestro

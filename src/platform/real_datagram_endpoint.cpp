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

quint16 portOf(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
    if (from.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
    return 0;
}

// What the host tells of one arrival: its destination (raw and in which family) and interface.
struct Arrival {
    int family = AF_UNSPEC;  // AF_INET: 4 bytes of `local`, AF_INET6: 16
    std::array<unsigned char, 16> local{};
    int interfaceIndex = 0;
};

// Control space for either packet-information message, in and out.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(in_pktinfo)) >
                                              CMSG_SPACE(sizeof(in6_pktinfo))
                                          ? CMSG_SPACE(sizeof(in_pktinfo))
                                          : CMSG_SPACE(sizeof(in6_pktinfo));

Arrival arrivalOf(msghdr& message) {
    Arrival arrival;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // ipi_spec_dst: the destination of a unicast datagram, the interface's own address
            // for a broadcast one; either way the address to answer from.
            arrival.family = AF_INET;
            std::memcpy(arrival.local.data(), &info.ipi_spec_dst, sizeof info.ipi_spec_dst);
            arrival.interfaceIndex = info.ipi_ifindex;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival.family = AF_INET6;
            std::memcpy(arrival.local.data(), &info.ipi6_addr, sizeof info.ipi6_addr);
            arrival.interfaceIndex = static_cast<int>(info.ipi6_ifindex);
        }
    }
    return arrival;
}

QString localText(const Arrival& arrival) {
    if (arrival.family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, arrival.local.data(), text, sizeof text) != nullptr)
            return QString::fromLatin1(text);
        return QString();
    }
    if (arrival.family != AF_INET6)
        return QString();
    Q_IPV6ADDR bytes{};
    std::memcpy(bytes.c, arrival.local.data(), sizeof bytes.c);
    const QHostAddress address(bytes);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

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
    // Each arrival's destination and interface; an IPv6 socket hears IPv4 senders as mapped
    // addresses and is told of them in the IPv4 form.
    const int on = 1;
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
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
        iovec payload{buffer_.data(), buffer_.size()};
        alignas(cmsghdr) std::array<char, kControlBytes> control{};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(fd_, &message, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // nothing more now (EAGAIN), or an error the next datagram may not have
        }
        if (std::memcmp(&from, lastFrom_.data(), sizeof from) != 0 || lastFromText_.isEmpty()) {
            std::memcpy(lastFrom_.data(), &from, sizeof from);
            lastFromText_ = dottedAddress(from);
        }
        const Arrival arrival = arrivalOf(message);
        if (arrival.family == AF_UNSPEC) {
            lastLocalText_.clear();
        } else if (arrival.local != lastLocal_ || lastLocalText_.isEmpty()) {
            lastLocal_ = arrival.local;
            lastLocalText_ = localText(arrival);
        }
        const Datagram datagram{QByteArray(buffer_.data(), static_cast<qsizetype>(n)),
                                lastFromText_, lastLocalText_, arrival.interfaceIndex,
                                portOf(from)};
        if (handler_)
            handler_(datagram);
    }
}

int RealDatagramEndpoint::send(const QByteArray& data) {
    if (closed_)
        return SocketError::NotASocket;
    if (!bindAttempted_) {
        bindAttempted_ = true;
        bindError_ = bindSocket();
        if (bindError_ != SocketError::None)
            return bindError_;
    }
    const QHostAddress address(remoteHost_);
    if (address.isNull())
        return SocketError::HostNotFound;
    return sendToAddress(address, data);
}

int RealDatagramEndpoint::sendTo(const QString& ip, const QByteArray& data,
                                 const QString& localIp) {
    if (closed_)
        return SocketError::NotASocket;
    if (!localIp.isEmpty() && fd_ >= 0 && !prepareSource(localIp))
        return SocketError::AddressNotAvailable;
    const std::vector<char> none;
    const std::vector<char>& source = localIp.isEmpty() ? none : lastSource_;
    if (fd_ >= 0 && lastToLength_ != 0 && ip == lastToText_)
        return sendToSockaddr(lastTo_, lastToLength_, data, source);
    const QHostAddress address(ip);
    if (address.isNull())
        return SocketError::HostNotFound;
    sockaddr_storage to{};
    socklen_t length = 0;
    if (const int error = remoteSockaddr(address, to, length); error != SocketError::None)
        return error;
    const int result = sendToSockaddr(to, length, data, source);
    if (result == SocketError::None) {
        lastToText_ = ip;
        lastTo_ = to;
        lastToLength_ = length;
    }
    return result;
}

bool RealDatagramEndpoint::prepareSource(const QString& localIp) {
    if (localIp == lastSourceText_ && !lastSource_.empty())
        return true;
    const QHostAddress address(localIp);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    std::vector<char> control;
    if (isV4) {
        // Also on an IPv6 socket: the host takes IP_PKTINFO for a datagram to a mapped address.
        control.assign(CMSG_SPACE(sizeof(in_pktinfo)), 0);
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(v4);
        auto* c = reinterpret_cast<cmsghdr*>(control.data());
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol && socketFamily() == AF_INET6) {
        control.assign(CMSG_SPACE(sizeof(in6_pktinfo)), 0);
        in6_pktinfo info{};
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&info.ipi6_addr, bytes.c, sizeof bytes.c);
        auto* c = reinterpret_cast<cmsghdr*>(control.data());
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
        return false;
    }
    lastSource_ = std::move(control);
    lastSourceText_ = localIp;
    return true;
}

int RealDatagramEndpoint::socketFamily() const {
    return config_.bindAddress.protocol() == QAbstractSocket::IPv4Protocol ? AF_INET : AF_INET6;
}

int RealDatagramEndpoint::remoteSockaddr(const QHostAddress& address, sockaddr_storage& to,
                                         socklen_t& length) const {
    if (fd_ < 0)
        return SocketError::NotASocket;
    const int family = socketFamily();
    if (family == AF_INET && address.protocol() != QAbstractSocket::IPv4Protocol)
        return 10047;  // address family not supported by the socket
    length = toSockaddr(address, config_.port, family, to);
    return SocketError::None;
}

int RealDatagramEndpoint::sendToAddress(const QHostAddress& address, const QByteArray& data) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (const int error = remoteSockaddr(address, to, length); error != SocketError::None)
        return error;
    return sendToSockaddr(to, length, data);
}

int RealDatagramEndpoint::sendToSockaddr(const sockaddr_storage& to, socklen_t length,
                                         const QByteArray& data, const std::vector<char>& source) {
    iovec payload{const_cast<char*>(data.constData()), static_cast<std::size_t>(data.size())};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to);
    message.msg_namelen = length;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    if (!source.empty()) {
        message.msg_control = const_cast<char*>(source.data());
        message.msg_controllen = source.size();
    }
    for (;;) {
        if (::sendmsg(fd_, &message, 0) >= 0)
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

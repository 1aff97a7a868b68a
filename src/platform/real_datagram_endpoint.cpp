#include "platform/real_datagram_endpoint.h"

#include "platform/address_text.h"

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
// Address family not supported.
constexpr int kFamilyNotSupported = 10047;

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

// The sender in the text form of addressText(); an IPv4 sender seen through an IPv6 socket
// too.
QString senderText(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) != nullptr)
            return QString::fromLatin1(text);
        return QString();
    }
    return socketAddressText(reinterpret_cast<const sockaddr*>(&from));
}

bool isIpv4(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv4Protocol;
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
    QHostAddress address(bytes);
    // A link-local address is one of many of its name: the interface tells which.
    if (address.isLinkLocal())
        address.setScopeId(QString::number(arrival.interfaceIndex));
    return addressText(address);
}

}  // namespace

RealDatagramEndpoint::RealDatagramEndpoint(EndpointConfig config) : config_(std::move(config)) {}

RealDatagramEndpoint::~RealDatagramEndpoint() {
    for (Socket& socket : sockets_) {
        socket.notifier.reset();
        ::close(socket.fd);
    }
}

int RealDatagramEndpoint::bindSockets() {
    if (config_.bindAddresses.empty()) {
        const int error = bindSocket(QHostAddress(QHostAddress::AnyIPv6), true);
        // A host without IPv6 has no IPv6 socket, or no address "::" to bind it to.
        if (error != SocketError::None && sockets_.empty() &&
            (error == kFamilyNotSupported || error == SocketError::AddressNotAvailable))
            return bindSocket(QHostAddress(QHostAddress::AnyIPv4), true);
        return error;
    }
    for (const QHostAddress& address : config_.bindAddresses) {
        if (const int error = bindSocket(address, false); error != SocketError::None) {
            for (Socket& socket : sockets_)
                ::close(socket.fd);
            sockets_.clear();
            return error;
        }
    }
    return SocketError::None;
}

int RealDatagramEndpoint::bindSocket(const QHostAddress& address, bool everyAddress) {
    const int family = isIpv4(address) ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno == EAFNOSUPPORT ? kFamilyNotSupported : socketErrorNumber(errno);
    sockaddr_storage local{};
    const socklen_t length = socketAddressOf(address, config_.port, family, local);
    // Each arrival's destination and interface; an IPv6 socket bound to every address hears
    // IPv4 senders as mapped addresses and is told of them in the IPv4 form.
    const int on = 1;
    if (family == AF_INET6) {
        const int v6Only = address == QHostAddress(QHostAddress::AnyIPv6) ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // No SO_REUSEADDR: the port belongs to one copy only.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        const int error = errno;
        ::close(fd);
        return socketErrorNumber(error);
    }
    Socket socket{fd, family, everyAddress ? QString() : addressText(address), nullptr};
    socket.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(socket.notifier.get(), &QSocketNotifier::activated, this,
            [this, fd] { readPending(fd); });
    sockets_.push_back(std::move(socket));
    buffer_.resize(kReceiveBufferSize);
    return SocketError::None;
}

void RealDatagramEndpoint::readPending(int fd) {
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
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // nothing more now (EAGAIN), or an error the next datagram may not have
        }
        if (std::memcmp(&from, lastFrom_.data(), sizeof from) != 0 || lastFromText_.isEmpty()) {
            std::memcpy(lastFrom_.data(), &from, sizeof from);
            lastFromText_ = senderText(from);
        }
        const Arrival arrival = arrivalOf(message);
        if (arrival.family == AF_UNSPEC) {
            lastLocalText_.clear();
        } else if (arrival.local != lastLocal_ || arrival.interfaceIndex != lastLocalInterface_ ||
                   lastLocalText_.isEmpty()) {
            lastLocal_ = arrival.local;
            lastLocalInterface_ = arrival.interfaceIndex;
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
        bindError_ = bindSockets();
        if (bindError_ != SocketError::None)
            return bindError_;
    }
    const std::optional<QHostAddress> address = parseAddressLiteral(remoteHost_);
    if (!address)
        return SocketError::HostNotFound;
    return sendToAddress(*address, data);
}

int RealDatagramEndpoint::sendTo(const QString& ip, const QByteArray& data,
                                 const QString& localIp) {
    if (closed_ || sockets_.empty())
        return SocketError::NotASocket;
    if (!localIp.isEmpty() && !prepareSource(localIp))
        return SocketError::AddressNotAvailable;
    if (lastToFd_ < 0 || ip != lastToText_ || localIp != lastToLocalText_) {
        const std::optional<QHostAddress> address = parseAddressLiteral(ip);
        if (!address)
            return SocketError::HostNotFound;
        const Socket* socket = socketFor(*address, localIp);
        if (socket == nullptr)
            return kFamilyNotSupported;
        lastToLength_ = socketAddressOf(*address, config_.port, socket->family, lastTo_);
        lastToText_ = ip;
        lastToLocalText_ = localIp;
        lastToFd_ = socket->fd;
        // A socket bound to the source address sends from it without a word: the host then
        // skips reading the control message on every reply.
        lastToNamesSource_ = !localIp.isEmpty() && socket->boundText != localIp;
    }
    static const std::vector<char> kHostsChoice;
    return sendToSockaddr(lastToFd_, lastTo_, lastToLength_, data,
                          lastToNamesSource_ ? lastSource_ : kHostsChoice);
}

const RealDatagramEndpoint::Socket* RealDatagramEndpoint::socketFor(const QHostAddress& address,
                                                                    const QString& localIp) const {
    const bool v4 = asIpv4(address).has_value();
    const Socket* found = nullptr;
    for (const Socket& socket : sockets_) {
        if (!localIp.isEmpty() && socket.boundText == localIp)
            return &socket;
        // An IPv6 socket bound to every address reaches IPv4 addresses too, as mapped ones.
        const bool reaches = socket.family == AF_INET6 ? !v4 || socket.boundText.isEmpty() : v4;
        if (found == nullptr && reaches)
            found = &socket;
    }
    return found;
}

bool RealDatagramEndpoint::prepareSource(const QString& localIp) {
    if (localIp == lastSourceText_ && !lastSource_.empty())
        return true;
    const std::optional<QHostAddress> address = parseAddressLiteral(localIp);
    if (!address)
        return false;
    std::vector<char> control;
    if (const std::optional<quint32> v4 = asIpv4(*address)) {
        // Also on an IPv6 socket: the host takes IP_PKTINFO for a datagram to a mapped address.
        control.assign(CMSG_SPACE(sizeof(in_pktinfo)), 0);
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(*v4);
        auto* c = reinterpret_cast<cmsghdr*>(control.data());
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
        control.assign(CMSG_SPACE(sizeof(in6_pktinfo)), 0);
        in6_pktinfo info{};
        const Q_IPV6ADDR bytes = address->toIPv6Address();
        std::memcpy(&info.ipi6_addr, bytes.c, sizeof bytes.c);
        // A link-local source is the one of its interface.
        info.ipi6_ifindex = scopeIndex(*address);
        auto* c = reinterpret_cast<cmsghdr*>(control.data());
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    lastSource_ = std::move(control);
    lastSourceText_ = localIp;
    return true;
}

int RealDatagramEndpoint::sendToAddress(const QHostAddress& address, const QByteArray& data) {
    if (sockets_.empty())
        return SocketError::NotASocket;
    const Socket* socket = socketFor(address, QString());
    if (socket == nullptr)
        return kFamilyNotSupported;
    sockaddr_storage to{};
    const socklen_t length = socketAddressOf(address, config_.port, socket->family, to);
    return sendToSockaddr(socket->fd, to, length, data);
}

int RealDatagramEndpoint::sendToSockaddr(int fd, const sockaddr_storage& to, socklen_t length,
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
        if (::sendmsg(fd, &message, 0) >= 0)
            return SocketError::None;
        if (errno != EINTR)
            return socketErrorNumber(errno);
    }
}

void RealDatagramEndpoint::close() {
    if (closed_)
        return;
    closed_ = true;
    // A notifier may be the caller further up the stack: disable it here, free it at the end.
    for (Socket& socket : sockets_) {
        socket.notifier->setEnabled(false);
        ::close(socket.fd);
        socket.fd = -1;
    }
    lastToFd_ = -1;
}

}  // namespace kestro

/*
 * Turns the kernel's list of interface addresses into one InterfaceFacts per interface index and
 * answers which interface holds a given address. refresh() stores the result of read() as a
 * snapshot; find() and indexOfAddress() search that snapshot and trigger the first read
 * themselves. Later changes on the host stay unseen until refresh() is called again. Index 0 means
 * that no interface matched.
 */
#include "platform/real_network_interfaces.h"

#include "platform/address_text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

namespace kestro {

namespace {

// An IPv6 address of an interface with its on-link prefix.
Ipv6Network ipv6NetworkOf(const ifaddrs& entry) {
    // The casts need an AF_INET6 entry, which read() checks before calling. The prefix length is
    // the number of set bits in the netmask: ffff:ffff:ffff:ffff:: gives 64.
    const auto* address = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
    Ipv6Network network;
    std::memcpy(network.address.c, &address->sin6_addr, sizeof network.address.c);
    if (mask != nullptr) {
        int length = 0;
        for (const unsigned char byte : mask->sin6_addr.s6_addr)
            length += std::popcount(byte);
        network.prefixLength = length;
    }
    return network;
}

}  // namespace

// Compares the whole bytes of the prefix first, then the leading bits of the next byte. A length
// of 0 matches every host.
bool Ipv6Network::contains(const Q_IPV6ADDR& host) const {
    const int length = std::clamp(prefixLength, 0, 128);
    const int wholeBytes = length / 8;
    if (std::memcmp(host.c, address.c, static_cast<size_t>(wholeBytes)) != 0)
        return false;
    const int restBits = length % 8;
    // For a length of 128, wholeBytes is 16, so returning here also keeps the code below from
    // indexing past the address.
    if (restBits == 0)
        return true;
    // For fe80::/10 one whole byte and 2 bits remain: the mask is 0xC0, so febf:: matches (0xBF &
    // 0xC0 = 0x80) and fec0:: does not.
    const auto mask = static_cast<quint8>(0xFF << (8 - restBits));
    return (host.c[wholeBytes] & mask) == (address.c[wholeBytes] & mask);
}

bool Ipv6Network::operator==(const Ipv6Network& other) const {
    return prefixLength == other.prefixLength &&
           std::memcmp(address.c, other.address.c, sizeof address.c) == 0;
}

const std::vector<Ipv6Network>& localOnlyIpv6Networks() {
    static const std::vector<Ipv6Network> networks = [] {
        Q_IPV6ADDR uniqueLocal{};
        uniqueLocal.c[0] = 0xfc;
        Q_IPV6ADDR linkLocal{};
        linkLocal.c[0] = 0xfe;
        linkLocal.c[1] = 0x80;
        // Prefix 7 covers both fc00:: and fd00::, as the last bit of the first byte is left out.
        return std::vector<Ipv6Network>{{uniqueLocal, 7}, {linkLocal, 10}};
    }();
    return networks;
}

namespace {

int interfaceHoldingIpv4(const std::vector<InterfaceFacts>& interfaces, quint32 address) {
    for (const InterfaceFacts& facts : interfaces) {
        for (const Ipv4Network& network : facts.networks) {
            if (network.address == address)
                return facts.index;
        }
    }
    for (const InterfaceFacts& facts : interfaces) {
        for (const Ipv4Network& network : facts.networks) {
            if (facts.loopback && network.contains(address))
                return facts.index;
        }
    }
    return 0;
}

}  // namespace

int interfaceHoldingAddress(const std::vector<InterfaceFacts>& interfaces,
                            const QHostAddress& address) {
    if (const std::optional<quint32> v4 = asIpv4(address))
        return interfaceHoldingIpv4(interfaces, *v4);
    // A zone in the address decides before any comparison, because the same link-local address can
    // exist on several interfaces.
    if (const unsigned zone = scopeIndex(address); zone != 0)
        return static_cast<int>(zone);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (const InterfaceFacts& facts : interfaces) {
        for (const Ipv6Network& network : facts.networks6) {
            if (std::memcmp(network.address.c, bytes.c, sizeof bytes.c) == 0)
                return facts.index;
        }
    }
    return 0;
}

std::vector<InterfaceFacts> RealNetworkInterfaces::read() {
    std::vector<InterfaceFacts> interfaces;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr)
            continue;
        // An address label ("eth0:1") names its interface before the colon.
        QString name = QString::fromLocal8Bit(entry->ifa_name);
        if (const qsizetype colon = name.indexOf(QLatin1Char(':')); colon > 0)
            name.truncate(colon);
        const unsigned int index = ::if_nametoindex(name.toLocal8Bit().constData());
        if (index == 0)
            continue;
        // getifaddrs() lists an interface once per address, so entries with the same index are
        // merged.
        InterfaceFacts* facts = nullptr;
        for (InterfaceFacts& known : interfaces) {
            if (known.index == static_cast<int>(index))
                facts = &known;
        }
        if (facts == nullptr) {
            interfaces.push_back({static_cast<int>(index), name, false, {}, {}});
            // Valid for this pass only: a later push_back may move the elements.
            facts = &interfaces.back();
        }
        facts->loopback = facts->loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr == nullptr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET6) {
            facts->networks6.push_back(ipv6NetworkOf(*entry));
            continue;
        }
        if (entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        // Without a netmask the address counts as a single host, prefix 32.
        const quint32 maskBits = mask != nullptr ? ntohl(mask->sin_addr.s_addr) : ~0U;
        facts->networks.push_back({ntohl(address->sin_addr.s_addr), std::popcount(maskBits)});
    }
    ::freeifaddrs(list);
    return interfaces;
}

// The pointer refers into the snapshot, so it must not be kept across a refresh() that reads
// again.
const InterfaceFacts* RealNetworkInterfaces::find(int index) {
    if (!readAtMs_)
        refresh();
    for (const InterfaceFacts& facts : interfaces_) {
        if (facts.index == index)
            return &facts;
    }
    return nullptr;
}

int RealNetworkInterfaces::indexOfAddress(const QHostAddress& address) {
    if (!readAtMs_)
        refresh();
    return interfaceHoldingAddress(interfaces_, address);
}

bool RealNetworkInterfaces::refresh() {
    const qint64 now = time_.monotonicMs();
    // The first call always reads. After a read at 5000 ms, a call at 5999 returns false and keeps
    // the snapshot; one at 6000 reads again.
    if (readAtMs_ && now - *readAtMs_ < kMinRefreshMs)
        return false;
    readAtMs_ = now;
    interfaces_ = read();
    return true;
}

}  // namespace kestro

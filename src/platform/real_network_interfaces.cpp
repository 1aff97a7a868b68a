#include "platform/real_network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>

namespace kestro {

int interfaceHoldingAddress(const std::vector<InterfaceFacts>& interfaces, quint32 address) {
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
        InterfaceFacts* facts = nullptr;
        for (InterfaceFacts& known : interfaces) {
            if (known.index == static_cast<int>(index))
                facts = &known;
        }
        if (facts == nullptr) {
            interfaces.push_back({static_cast<int>(index), name, false, {}});
            facts = &interfaces.back();
        }
        facts->loopback = facts->loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        const quint32 maskBits = mask != nullptr ? ntohl(mask->sin_addr.s_addr) : ~0U;
        facts->networks.push_back({ntohl(address->sin_addr.s_addr), std::popcount(maskBits)});
    }
    ::freeifaddrs(list);
    return interfaces;
}

const InterfaceFacts* RealNetworkInterfaces::find(int index) {
    if (!readAtMs_)
        refresh();
    for (const InterfaceFacts& facts : interfaces_) {
        if (facts.index == index)
            return &facts;
    }
    return nullptr;
}

int RealNetworkInterfaces::indexOfAddress(quint32 address) {
    if (!readAtMs_)
        refresh();
    return interfaceHoldingAddress(interfaces_, address);
}

bool RealNetworkInterfaces::refresh() {
    const qint64 now = time_.monotonicMs();
    if (readAtMs_ && now - *readAtMs_ < kMinRefreshMs)
        return false;
    readAtMs_ = now;
    interfaces_ = read();
    return true;
}

}  // namespace kestro

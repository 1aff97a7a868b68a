#pragma once

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace kestro {

// An IPv4 network: an address in host byte order and its prefix length (0 to 32).
struct Ipv4Network {
    quint32 address = 0;
    int prefixLength = 32;

    quint32 mask() const {
        return prefixLength <= 0 ? 0U : ~0U << (32 - (prefixLength > 32 ? 32 : prefixLength));
    }
    bool contains(quint32 host) const { return (host & mask()) == (address & mask()); }
    bool operator==(const Ipv4Network&) const = default;
};

// An IPv6 network: an address and its prefix length (0 to 128).
struct Ipv6Network {
    Q_IPV6ADDR address{};
    int prefixLength = 128;

    bool contains(const Q_IPV6ADDR& host) const;
    bool operator==(const Ipv6Network& other) const;
};

// The unique-local (fc00::/7) and link-local (fe80::/10) networks: a LAN's own addresses,
// never routed beyond it.
const std::vector<Ipv6Network>& localOnlyIpv6Networks();

// One network interface of the host as last read.
struct InterfaceFacts {
    int index = 0;  // as if_nametoindex numbers it
    QString name;
    bool loopback = false;
    // The networks attached to it: each of its addresses with that address's prefix (for
    // IPv6, the on-link prefix).
    std::vector<Ipv4Network> networks;
    std::vector<Ipv6Network> networks6;
};

// The index of the interface of `interfaces` that holds `address`, or of the loopback
// interface whose network holds it (loopback answers every address of 127.0.0.0/8); a scoped
// IPv6 address's zone names its interface. IPv4-mapped addresses count as IPv4. 0 when none
// does.
int interfaceHoldingAddress(const std::vector<InterfaceFacts>& interfaces,
                            const QHostAddress& address);

// The host's network interfaces, read from a cache: answering a question never reads the
// host's tables, so it costs no system call per datagram.
class NetworkInterfaces {
  public:
    virtual ~NetworkInterfaces() = default;

    // The interface with this index as last read; nullptr when none had it.
    virtual const InterfaceFacts* find(int index) = 0;

    // interfaceHoldingAddress() of the interfaces as last read. A TCP connection's arrival
    // interface is the one holding the address it reached.
    virtual int indexOfAddress(const QHostAddress& address) = 0;

    // Reads the interfaces again, unless the last reading is less than a second old, so that
    // a flood of datagrams cannot turn into a reading per datagram. Returns whether it read;
    // pointers from find() are void after a reading.
    virtual bool refresh() = 0;
};

}  // namespace kestro

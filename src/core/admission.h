#pragma once

#include "platform/network_interfaces.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace kestro {

// Whom a server acts for, from KESTRO_ALLOW.
struct AllowPolicy {
    enum class Kind {
        // (unset) senders on a network attached to the interface the datagram arrived on
        AttachedNetworks,
        // "10.1.0.0/16,10.2.3.0/24": senders in one of the listed networks
        Listed,
        // "any": every sender, on every interface
        Anyone,
    };
    Kind kind = Kind::AttachedNetworks;
    std::vector<Ipv4Network> networks;   // Listed only
    std::vector<Ipv6Network> networks6;  // Listed only

    // Reads the value of KESTRO_ALLOW: empty for the default, "any", or a comma-separated list
    // of IPv4 and IPv6 networks ADDRESS/LENGTH ("10.1.0.0/16", "fd00:1::/64"; spaces around an
    // item are allowed; host bits may be set and are ignored). nullopt when the text is none of
    // these.
    static std::optional<AllowPolicy> parse(const QString& text);
};

// A dotted-decimal IPv4 address, exactly four decimal groups of 0 to 255, in host byte order.
std::optional<quint32> parseIpv4(QStringView text);

// Whether `prefix` can begin an address as a server's sender filter compares it, with the
// sender written as addressText() writes it. IPv4: digits and dots, at most four groups, each
// of one to three digits (no leading zero, at most 255), only the last one of fewer than four
// may be empty ("192.168.0."). IPv6: lower-case hexadecimal groups of one to four digits
// separated by colons, at most one "::", at most eight groups ("fd00:1:", "fe80::"). Anything
// else would silently match nobody, or, empty, everybody.
bool isAddressPrefix(const QString& prefix);

// What the server knows of one arrival.
struct ArrivalFacts {
    QStringView senderIp;                       // as addressText() writes it
    const InterfaceFacts* interface = nullptr;  // where it arrived; null when unknown
    bool onUplink = false;  // that interface carries one of the backend's connections
};

enum class Admission {
    Admitted,
    OutsidePrefix,  // the sender does not begin with the command line's prefix
    FromUplink,     // it arrived on the uplink
    NotAttached,    // default policy: the sender is on no network of its interface
    NotListed,      // KESTRO_ALLOW list: the sender is in none of the networks
};

// The server's decision on one datagram. The prefix (compared by characters, so that
// "192.168.1" also admits 192.168.10.x, and "fd00:1" also fd00:12::5) applies on top of the
// policy. Arrivals on loopback come from this computer and pass every policy; arrivals on the
// uplink pass only "any". The default admits, on other interfaces, IPv4 senders on a network of
// the arrival interface, and IPv6 senders on one of its on-link prefixes or in a link-local or
// unique-local network.
Admission decideAdmission(const AllowPolicy& policy, const QString& prefix,
                          const ArrivalFacts& arrival);

}  // namespace kestro

/*
 * Decides whether the sender of an arriving message is admitted, and reads the texts that settle
 * it. AllowPolicy::parse turns the allow list into networks, one list for each address family.
 * decideAdmission then runs its checks in a fixed order and returns at the first that settles the
 * case. The prefix is compared as text, the networks as parsed numbers, and an IPv4-mapped IPv6
 * sender counts as IPv4.
 */
#include "core/admission.h"

#include "platform/address_text.h"

#include <QStringList>

#include <algorithm>

namespace kestro {

namespace {

// A decimal group of 1 to 3 digits without a leading zero (but "0"), at most 255.
std::optional<quint32> parseGroup(QStringView group) {
    // A leading zero is refused because some readers take "010" as octal. Three digits at most
    // also keep the value below 1000, so it cannot overflow.
    if (group.isEmpty() || group.size() > 3 || (group.size() > 1 && group[0] == u'0'))
        return std::nullopt;
    quint32 value = 0;
    for (const QChar c : group) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<quint32>(c.unicode() - u'0');
    }
    if (value > 255)
        return std::nullopt;
    return value;
}

// The decimal prefix length after a network's slash, 0 to `longest`.
std::optional<int> parsePrefixLength(QStringView length, int longest) {
    // The first character must be a digit because toInt would also take a sign or a leading blank.
    if (length.isEmpty() || length.size() > 3 || length[0] < u'0' || length[0] > u'9')
        return std::nullopt;
    bool ok = false;
    const int value = length.toInt(&ok);
    if (!ok || value > longest)
        return std::nullopt;
    return value;
}

// Adds the network ADDRESS/LENGTH of `text` to the policy's list of its family.
bool addNetwork(QStringView text, AllowPolicy& policy) {
    // A bare address is refused: a single host is written with /32 or /128. On false the policy is
    // left as it was.
    const qsizetype slash = text.indexOf(u'/');
    if (slash < 0)
        return false;
    const QStringView address = text.left(slash);
    if (const std::optional<quint32> v4 = parseIpv4(address)) {
        const std::optional<int> length = parsePrefixLength(text.mid(slash + 1), 32);
        if (length)
            policy.networks.push_back({*v4, *length});
        return length.has_value();
    }
    const std::optional<QHostAddress> v6 = parseAddressLiteral(address);
    const std::optional<int> length = parsePrefixLength(text.mid(slash + 1), 128);
    // parseSender strips zones and moves mapped addresses to IPv4, so a network given in either
    // form would not match as written; it is refused instead.
    if (!v6 || !length || !v6->scopeId().isEmpty() || asIpv4(*v6))
        return false;
    policy.networks6.push_back({v6->toIPv6Address(), *length});
    return true;
}

bool inAny(const std::vector<Ipv4Network>& networks, quint32 host) {
    return std::any_of(networks.begin(), networks.end(),
                       [host](const Ipv4Network& network) { return network.contains(host); });
}

bool inAny(const std::vector<Ipv6Network>& networks, const Q_IPV6ADDR& host) {
    return std::any_of(networks.begin(), networks.end(),
                       [&host](const Ipv6Network& network) { return network.contains(host); });
}

// Lower-case hexadecimal groups of one to four digits separated by colons, at most one "::"
// and at most eight groups; the last group may be empty or cut short.
bool isIpv6Prefix(const QString& prefix) {
    // Capitals are refused, as decideAdmission compares the prefix character by character, with
    // case.
    const auto hex = [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); };
    const bool loneLeadingColon =
        prefix.startsWith(u':') && !prefix.startsWith(QLatin1String("::"));
    if (!prefix.contains(u':') || loneLeadingColon || prefix.startsWith(QLatin1String(":::")) ||
        !std::all_of(prefix.begin(), prefix.end(), [&hex](QChar c) { return hex(c) || c == u':'; }))
        return false;
    const qsizetype doubleColon = prefix.indexOf(QLatin1String("::"));
    // Starting one character on also finds an overlapping pair: in "1:::2" the first "::" is at 1,
    // the second at 2.
    if (doubleColon >= 0 && prefix.indexOf(QLatin1String("::"), doubleColon + 1) >= 0)
        return false;
    const QStringList groups = prefix.split(u':');
    int written = 0;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QString& group = groups[i];
        if (group.size() > 4)
            return false;
        // An empty group is one side of "::", or the end of a prefix that stops after a colon.
        if (group.isEmpty() && i > 0 && i < groups.size() - 1 && doubleColon < 0)
            return false;
        if (!group.isEmpty())
            ++written;
    }
    // "::" stands for at least one group of zeros, which leaves room for seven written ones.
    return written <= (doubleColon >= 0 ? 7 : 8);
}

// The sender as IPv4 (an IPv4-mapped one too) or, without its zone, as IPv6; neither for a
// text that is no address.
struct SenderAddress {
    std::optional<quint32> v4;
    std::optional<Q_IPV6ADDR> v6;
};

SenderAddress parseSender(QStringView text) {
    if (const std::optional<quint32> v4 = parseIpv4(text))
        return {v4, std::nullopt};
    // "fe80::1%eth0" is read as fe80::1, since the networks carry no zone.
    const qsizetype zone = text.indexOf(u'%');
    const std::optional<QHostAddress> address =
        parseAddressLiteral(zone < 0 ? text : text.left(zone));
    if (!address)
        return {};
    if (const std::optional<quint32> mapped = asIpv4(*address))
        return {mapped, std::nullopt};
    return {std::nullopt, address->toIPv6Address()};
}

bool listedOrAttached(const SenderAddress& sender, const std::vector<Ipv4Network>& networks,
                      const std::vector<Ipv6Network>& networks6) {
    if (sender.v4)
        return inAny(networks, *sender.v4);
    return sender.v6 && inAny(networks6, *sender.v6);
}

}  // namespace

std::optional<quint32> parseIpv4(QStringView text) {
    quint32 address = 0;
    int groups = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'.')
            continue;
        const std::optional<quint32> group = parseGroup(text.mid(start, i - start));
        if (!group || ++groups > 4)
            return std::nullopt;
        address = (address << 8) | *group;
        start = i + 1;
    }
    if (groups != 4)
        return std::nullopt;
    return address;
}

bool isAddressPrefix(const QString& prefix) {
    if (prefix.isEmpty())
        return false;
    if (prefix.contains(u':'))
        return isIpv6Prefix(prefix);
    const QStringList groups = prefix.split(QLatin1Char('.'));
    // Four groups at most; "a.b.c." is three and a dot, "a.b.c.d." is one too many.
    if (groups.size() > 4)
        return false;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const bool last = i == groups.size() - 1;
        // A trailing dot leaves an empty last group, so "192.168." is a valid prefix; "192..1" has
        // its gap inside and fails.
        if (last && groups[i].isEmpty() && i > 0)
            continue;
        if (!parseGroup(groups[i]))
            return false;
    }
    return true;
}

std::optional<AllowPolicy> AllowPolicy::parse(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return AllowPolicy{};
    if (trimmed == QLatin1String("any"))
        return AllowPolicy{Kind::Anyone, {}, {}};
    AllowPolicy policy{Kind::Listed, {}, {}};
    for (const QString& item : trimmed.split(QLatin1Char(','))) {
        // One bad item, even the empty one after a trailing comma, voids the text, so no partial
        // list takes effect.
        if (!addNetwork(item.trimmed(), policy))
            return std::nullopt;
    }
    return policy;
}

// The order carries meaning. The prefix binds all senders, loopback and the Anyone kind included;
// loopback is admitted before the lists are looked at; another arrival on the uplink is then
// turned away even from a listed network.
Admission decideAdmission(const AllowPolicy& policy, const QString& prefix,
                          const ArrivalFacts& arrival) {
    // Only characters are compared: the prefix 192.168.0.1 also admits 192.168.0.15.
    if (!prefix.isEmpty() && !arrival.senderIp.startsWith(prefix))
        return Admission::OutsidePrefix;
    if (policy.kind == AllowPolicy::Kind::Anyone)
        return Admission::Admitted;
    if (arrival.interface != nullptr && arrival.interface->loopback)
        return Admission::Admitted;
    if (arrival.onUplink)
        return Admission::FromUplink;
    const SenderAddress sender = parseSender(arrival.senderIp);
    if (policy.kind == AllowPolicy::Kind::Listed) {
        return listedOrAttached(sender, policy.networks, policy.networks6) ? Admission::Admitted
                                                                           : Admission::NotListed;
    }
    // These networks are admitted even when the arrival interface is unknown. For the rest a null
    // interface means NotAttached, and it is tested first because its networks are read next.
    if (sender.v6 && inAny(localOnlyIpv6Networks(), *sender.v6))
        return Admission::Admitted;
    if (arrival.interface == nullptr ||
        !listedOrAttached(sender, arrival.interface->networks, arrival.interface->networks6))
        return Admission::NotAttached;
    return Admission::Admitted;
}

}  // namespace kestro

#include "core/admission.h"

#include <QStringList>

namespace kestro {

namespace {

// A decimal group of 1 to 3 digits without a leading zero (but "0"), at most 255.
std::optional<quint32> parseGroup(QStringView group) {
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

std::optional<Ipv4Network> parseNetwork(QStringView text) {
    const qsizetype slash = text.indexOf(u'/');
    if (slash < 0)
        return std::nullopt;
    const std::optional<quint32> address = parseIpv4(text.left(slash));
    const QStringView length = text.mid(slash + 1);
    if (!address || length.isEmpty() || length.size() > 2)
        return std::nullopt;
    bool ok = false;
    const int prefixLength = length.toInt(&ok);
    if (!ok || prefixLength < 0 || prefixLength > 32 || length[0] == u'+' || length[0] == u'-')
        return std::nullopt;
    return Ipv4Network{*address, prefixLength};
}

bool inAny(const std::vector<Ipv4Network>& networks, std::optional<quint32> host) {
    if (!host)
        return false;
    for (const Ipv4Network& network : networks) {
        if (network.contains(*host))
            return true;
    }
    return false;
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
    const QStringList groups = prefix.split(QLatin1Char('.'));
    // Four groups at most; "a.b.c." is three and a dot, "a.b.c.d." is one too many.
    if (groups.size() > 4)
        return false;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const bool last = i == groups.size() - 1;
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
        return AllowPolicy{Kind::Anyone, {}};
    AllowPolicy policy{Kind::Listed, {}};
    for (const QString& item : trimmed.split(QLatin1Char(','))) {
        const std::optional<Ipv4Network> network = parseNetwork(item.trimmed());
        if (!network)
            return std::nullopt;
        policy.networks.push_back(*network);
    }
    return policy;
}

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
    const std::optional<quint32> sender = parseIpv4(arrival.senderIp);
    if (policy.kind == AllowPolicy::Kind::Listed)
        return inAny(policy.networks, sender) ? Admission::Admitted : Admission::NotListed;
    if (arrival.interface == nullptr || !inAny(arrival.interface->networks, sender))
        return Admission::NotAttached;
    return Admission::Admitted;
}

}  // namespace kestro

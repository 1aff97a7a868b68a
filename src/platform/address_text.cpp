/*
 * Converts between QHostAddress, socket addresses and text so that one host has one spelling.
 * asIpv4() folds mapped IPv6 addresses into IPv4 and serves both addressText() and
 * socketAddressOf(). Scopes travel as QHostAddress zone strings: socketAddressText() puts in an
 * index, addressText() shows its name, and scopeIndex() leads back to the index.
 * parseAddressLiteral() checks the text's shape itself before letting QHostAddress parse it.
 */
#include "platform/address_text.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestro {

namespace {

// A decimal group of 1 to 3 digits without a leading zero (but "0"), at most 255.
bool isDottedGroup(QStringView group) {
    // The leading-zero test refuses "010", which some parsers read as octal 8.
    if (group.isEmpty() || group.size() > 3 || (group.size() > 1 && group[0] == u'0'))
        return false;
    if (!std::all_of(group.begin(), group.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return false;
    // Three digits give at most 999, so the conversion cannot overflow.
    return group.toUInt() <= 255;
}

bool isDottedQuad(QStringView text) {
    int groups = 0;
    // Empty parts are kept, so "1.2.3." yields a fourth, empty group and is refused.
    for (const QStringView group : text.tokenize(u'.')) {
        if (++groups > 4 || !isDottedGroup(group))
            return false;
    }
    return groups == 4;
}

// An IPv6 literal: hexadecimal digits, colons and dots (an embedded IPv4 tail), then maybe a
// zone of letters, digits and "._-" after '%'. QHostAddress checks the rest.
bool looksLikeIpv6(QStringView text) {
    const qsizetype percent = text.indexOf(u'%');
    const QStringView body = percent < 0 ? text : text.left(percent);
    // Without this a host name of hexadecimal letters, such as "cafe", would pass.
    if (!body.contains(u':'))
        return false;
    const auto hexOrSeparator = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
               c == u':' || c == u'.';
    };
    if (!std::all_of(body.begin(), body.end(), hexOrSeparator))
        return false;
    if (percent < 0)
        return true;
    const QStringView zone = text.mid(percent + 1);
    // IF_NAMESIZE counts the terminating null.
    constexpr qsizetype kLongestZone = IF_NAMESIZE - 1;
    const auto zoneCharacter = [](QChar c) {
        return c.unicode() < 128 && (c.isLetterOrNumber() || c == u'.' || c == u'_' || c == u'-');
    };
    return !zone.isEmpty() && zone.size() <= kLongestZone &&
           std::all_of(zone.begin(), zone.end(), zoneCharacter);
}

}  // namespace

std::optional<quint32> asIpv4(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.toIPv4Address();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    // Only ::ffff:a.b.c.d; Qt would also turn "::" into 0.0.0.0.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    constexpr std::array<quint8, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.c))
        return std::nullopt;
    return (quint32{bytes.c[12]} << 24) | (quint32{bytes.c[13]} << 16) |
           (quint32{bytes.c[14]} << 8) | quint32{bytes.c[15]};
}

QString addressText(const QHostAddress& address) {
    if (address.isNull())
        return {};
    if (const std::optional<quint32> v4 = asIpv4(address))
        return QHostAddress(*v4).toString();
    // Rebuilt from the bytes alone, the address has no scope, so toString() adds no zone before
    // the one appended below.
    QHostAddress bare(address.toIPv6Address());
    QString text = bare.toString();
    const QString zone = address.scopeId();
    if (zone.isEmpty())
        return text;
    bool numeric = false;
    const uint index = zone.toUInt(&numeric);
    char name[IF_NAMESIZE] = {};
    // Zone "2" becomes "eth0" if that is interface 2; a zone that is a name already, or an index
    // without an interface, is kept as it stands.
    if (numeric && index != 0 && ::if_indextoname(index, name) != nullptr)
        return text + u'%' + QString::fromLocal8Bit(name);
    return text + u'%' + zone;
}

socklen_t socketAddressOf(const QHostAddress& address, quint16 port, int family,
                          sockaddr_storage& storage) {
    storage = {};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        // An address with no IPv4 form becomes 0.0.0.0.
        v4.sin_addr.s_addr = htonl(asIpv4(address).value_or(0));
        return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&v6.sin6_addr, bytes.c, sizeof bytes.c);
    v6.sin6_scope_id = scopeIndex(address);
    return sizeof v6;
}

QString socketAddressText(const sockaddr* address) {
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return {};
    QHostAddress host(address);
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // The index goes in as digits, which addressText() turns into the name.
        if (v6->sin6_scope_id != 0)
            host.setScopeId(QString::number(v6->sin6_scope_id));
    }
    return addressText(host);
}

std::optional<QHostAddress> parseAddressLiteral(QStringView text) {
    // The size test comes first because front() and back() need a non-empty view.
    if (text.size() >= 2 && text.front() == u'[' && text.back() == u']')
        text = text.mid(1, text.size() - 2);
    // Short forms such as "10.1" fail both shape tests, so QHostAddress never gets to interpret
    // them.
    if (isDottedQuad(text))
        return QHostAddress(text.toString());
    if (!looksLikeIpv6(text))
        return std::nullopt;
    const QHostAddress address(text.toString());
    if (address.isNull() || address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return address;
}

unsigned scopeIndex(const QHostAddress& address) {
    const QString zone = address.scopeId();
    if (zone.isEmpty())
        return 0;
    bool numeric = false;
    const uint index = zone.toUInt(&numeric);
    // A number is taken as the index without asking the system; if_nametoindex() answers 0 for an
    // unknown name.
    if (numeric)
        return index;
    return ::if_nametoindex(zone.toLocal8Bit().constData());
}

}  // namespace kestro

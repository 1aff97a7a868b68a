#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringView>

#include <optional>

#include <sys/socket.h>

namespace kestro {

// The one text form of an address that every layer writes, compares and records: an IPv4
// address, and an IPv4-mapped IPv6 address, as dotted decimal ("192.0.2.5"); every other IPv6
// address in the compressed lower-case form of RFC 5952 ("fd00::1"), followed by '%' and the
// interface's name when it has a scope ("fe80::1%eth0"; a number that names no interface stays a
// number). Empty for a null address.
QString addressText(const QHostAddress& address);

// `address` at `port` as a socket address of `family` (AF_INET, or AF_INET6, where an IPv4
// address becomes a mapped one, "any" is "::" and a scoped address carries its interface);
// returns its length.
socklen_t socketAddressOf(const QHostAddress& address, quint16 port, int family,
                          sockaddr_storage& storage);

// A socket address of either family in the text form of addressText(), a link-local one with
// its interface (QHostAddress alone drops the scope); empty for any other family.
QString socketAddressText(const sockaddr* address);

// An address literal as a user writes one: dotted decimal (four groups of 0 to 255, no leading
// zeros), or an IPv6 address, bare or in brackets ("[fd00::1]"), a link-local one with its zone
// ("fe80::1%eth0", "fe80::1%3"). nullopt for everything else, host names included.
std::optional<QHostAddress> parseAddressLiteral(QStringView text);

// The index of the interface that a scoped address's zone names (by name or by number); 0 when
// it has none or the name is no interface's.
unsigned scopeIndex(const QHostAddress& address);

// The address as IPv4 when it is one or an IPv4-mapped IPv6 address.
std::optional<quint32> asIpv4(const QHostAddress& address);

}  // namespace kestro

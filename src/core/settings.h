#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kestro {

// The readers of the settings' texts that are not the text of one feature (the dial limits,
// the volume limits and the admission policy read their own). Each takes a setting's text as
// the environment holds it and gives its value, or nullopt when the text is no such value.

// Longest path a setting may name, in bytes of the local encoding (PATH_MAX less its end).
constexpr qsizetype kLongestSettingPath = 4095;

// A port number: decimal digits only, 1 to 65535.
std::optional<quint16> readPortNumber(const QString& text);

// An address literal: an IPv4 address as four dotted decimal numbers (0 to 255, no leading
// zeros; the other forms the C library takes, "127.1" or "010", are no address an administrator
// writes on purpose), or an IPv6 address, bare or in brackets, a link-local one with its zone
// ("fe80::1%eth0").
std::optional<QHostAddress> readAddress(const QString& text);

// Most addresses one list of local addresses names.
constexpr std::size_t kMostBindAddresses = 16;

// Addresses as readAddress() reads them, separated by commas, blanks around each allowed: at
// least one, at most kMostBindAddresses, none twice.
std::optional<std::vector<QHostAddress>> readAddressList(const QString& text);

// A path or program name: not empty, at most kLongestSettingPath bytes, and no control
// character (C0, DEL, C1), which no administrator means and which would reach every message
// that names the file.
std::optional<QString> readPath(const QString& text);

// One path, or two separated by ':' (NEW:OLD while a key changes), each as readPath() reads it.
// nullopt for more than two, and for a part readPath() refuses; an empty part is kept, since
// the file it names cannot be read and says so.
std::optional<QStringList> readPathPair(const QString& text);

// Names separated by commas, blanks around each allowed and empty items skipped; a name is 1
// to 64 characters of [A-Za-z0-9._-]. nullopt when one is not, or when the list names none.
std::optional<QStringList> readNameList(const QString& text);

// One of `choices`, exactly as written there.
std::optional<QString> readChoice(const QString& text, const QStringList& choices);

}  // namespace kestro

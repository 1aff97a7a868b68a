#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestro {

// The readers of the settings' texts that are not the text of one feature (the dial limits,
// the volume limits and the admission policy read their own). Each takes a setting's text as
// the environment holds it and gives its value, or nullopt when the text is no such value.

// Longest path a setting may name, in bytes of the local encoding (PATH_MAX less its end).
constexpr qsizetype kLongestSettingPath = 4095;

// A port number: decimal digits only, 1 to 65535.
std::optional<quint16> readPortNumber(const QString& text);

// An IPv4 address as four dotted decimal numbers (0 to 255, no leading zeros), or an IPv6
// address in its usual text form.
std::optional<QHostAddress> readAddress(const QString& text);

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

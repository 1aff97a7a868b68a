#pragma once

#include "backends/connection_backend.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestro {

// The server's questions to the connection backend, in the terms of the wire: names as text,
// states as ConnState codes. What they keep of the backend's answers is part of the protocol:
//
// - Names travel as Latin-1 text of at most kMaxEntryNameBytes bytes; a longer name is cut there,
//   so no request can name it whole (a request is refused as an unknown entry rather than
//   dialing a name that was cut).
// - A phonebook entry's name is compared and listed without the spaces and NUL characters at its
//   ends (trimNul), so "list" and "connect:" agree on every name.
// - A connection's name ends at its first NUL character.
// - "The active connection" is the first one the backend lists: the one the hang-up check
//   samples and hangs up, and the one the watchers and the usage notices describe.
// - A dial failure's reason is UTF-8 of at most kDialFailureBytes - 1 bytes, cut at a character
//   and at its first NUL: a backend's text (another program's output) is bounded before it
//   reaches a box or the record.

// Longest entry name in bytes.
constexpr int kMaxEntryNameBytes = 256;

struct ActiveConnection {
    quint32 handle = 0;
    QString entryName;  // cut before the first NUL
};

// The first listed connection; nullopt when none is listed.
std::optional<ActiveConnection> firstActiveConnection(ConnectionBackend& backend);

// Every listed connection, in the backend's order.
QList<ActiveConnection> activeConnections(ConnectionBackend& backend);

// True when a phonebook entry's name, cleaned by trimNul, equals `name` exactly.
bool entryExists(ConnectionBackend& backend, const QString& name);

// The phonebook's entry names in phonebook order, each cleaned by trimNul as entryExists cleans
// it (so a connect request for a listed name finds its entry), at most `maxNames` of them.
QStringList phonebookEntryNames(ConnectionBackend& backend, int maxNames);

// `text` without the spaces and NUL characters at its start and end.
QString trimNul(const QString& text);

// Handle of the first active connection when its entry name equals `name`; else 0.
quint32 findConnection(ConnectionBackend& backend, const QString& name);

// Entry name of the first active connection; empty when none is up.
QString getActiveConnection(ConnectionBackend& backend);

// Connection state of `handle`; 0 when the backend does not list it.
quint32 getConnState(ConnectionBackend& backend, quint32 handle);

// Connection state of `handle`; nullopt when the backend does not list it (any more).
std::optional<quint32> connectionState(ConnectionBackend& backend, quint32 handle);

// Starts a dial of the entry `name` and returns at once.
void dialEntry(ConnectionBackend& backend, const QString& name);

// Bound of a dial failure's reason in bytes, a terminator included.
constexpr int kDialFailureBytes = 1024;

// Why the latest dial of `name` failed, when the backend knows it failed; each failure is
// answered once. nullopt while none is known.
std::optional<QString> takeDialFailure(ConnectionBackend& backend, const QString& name);

}  // namespace kestro

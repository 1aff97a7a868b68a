#pragma once

#include "ras/remote_access.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestro {

struct ActiveConnection {
    quint32 handle = 0;
    QString entryName;  // cut before the first NUL of its field
};

// The first record of the active-connection enumeration; the others are never looked at.
// nullopt when the enumeration fails or reports no connection.
std::optional<ActiveConnection> firstActiveConnection(RemoteAccess& ras);

// Every record of the active-connection enumeration, in the service's order; empty when the
// enumeration fails or reports none.
QList<ActiveConnection> activeConnections(RemoteAccess& ras);

// True when a phonebook entry's name, cleaned by trimNul, equals `name` exactly.
bool entryExists(RemoteAccess& ras, const QString& name);

// The phonebook's entry names in phonebook order, each cleaned by trimNul as entryExists cleans
// it (so a connect request for a listed name finds its entry), at most `maxNames` of them.
QStringList phonebookEntryNames(RemoteAccess& ras, int maxNames);

// `text` without the spaces and NUL characters at its start and end.
QString trimNul(const QString& text);

// Handle of the first active connection when its entry name equals `name`; else 0.
quint32 findConnection(RemoteAccess& ras, const QString& name);

// Entry name of the first active connection; empty when none is up.
QString getActiveConnection(RemoteAccess& ras);

// Connection state of `handle`; 0 when the service reports failure.
quint32 getConnState(RemoteAccess& ras, quint32 handle);

// Connection state of `handle`; nullopt when the service has no such connection (any more) or
// cannot tell.
std::optional<quint32> connectionState(RemoteAccess& ras, quint32 handle);

// Longest reason text the dial failure query reads, in bytes (UTF-8, terminator included).
constexpr quint32 kDialFailureBytes = 1024;

// Why the latest dial of `name` failed, when the service knows it failed; each failure is
// answered once. nullopt while none is known or the service cannot tell.
std::optional<QString> takeDialFailure(RemoteAccess& ras, const QString& name);

}  // namespace kestro

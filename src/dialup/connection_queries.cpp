/*
 * Puts the backend's raw answers into the bounded text that the rest of the server compares and
 * sends. Names pass through wireName() first, then lose their ends by trimNul() if they come from
 * the phonebook, or everything from the first NUL if they belong to a connection. The queries
 * about the active connection build on firstActiveConnection(). Nothing is cached: each call asks
 * the backend again, so two calls in a row may differ.
 */
#include "dialup/connection_queries.h"

#include <algorithm>

namespace kestro {

namespace {

// The name as the wire carries it: Latin-1, at most kMaxEntryNameBytes bytes.
QString wireName(const QByteArray& name) {
    // Latin-1 makes one character of each byte, so the cut cannot split a character.
    return QString::fromLatin1(name.left(kMaxEntryNameBytes));
}

QString cutAtNul(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

// The longest start of `text` of at most `maxBytes` bytes that ends at a character boundary.
QByteArray cutUtf8(const QByteArray& text, qsizetype maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    // The byte at `end` is the first one left out, and exists because the text is longer than
    // `maxBytes`. With a limit of 1023 and a two-byte character at 1022 and 1023, `end` steps back
    // to 1022 and the whole character goes.
    qsizetype end = maxBytes;
    // Continuation bytes are 10xxxxxx; step back to the start of the character cut through.
    while (end > 0 && (static_cast<quint8>(text.at(end)) & 0xC0) == 0x80)
        --end;
    return text.left(end);
}

}  // namespace

std::optional<ActiveConnection> firstActiveConnection(ConnectionBackend& backend) {
    const QList<ConnectionBackend::Connection> listed = backend.activeConnections();
    if (listed.isEmpty())
        return std::nullopt;
    return ActiveConnection{listed.first().handle, cutAtNul(wireName(listed.first().entryName))};
}

QList<ActiveConnection> activeConnections(ConnectionBackend& backend) {
    QList<ActiveConnection> connections;
    for (const ConnectionBackend::Connection& connection : backend.activeConnections())
        connections << ActiveConnection{connection.handle,
                                        cutAtNul(wireName(connection.entryName))};
    return connections;
}

bool entryExists(ConnectionBackend& backend, const QString& name) {
    const QList<QByteArray> entries = backend.phonebookEntries();
    return std::any_of(entries.begin(), entries.end(), [&name](const QByteArray& entry) {
        return trimNul(wireName(entry)) == name;
    });
}

QStringList phonebookEntryNames(ConnectionBackend& backend, int maxNames) {
    QStringList names;
    for (const QByteArray& entry : backend.phonebookEntries()) {
        // Tested before adding, so a `maxNames` of 0 gives an empty list.
        if (names.size() >= maxNames)
            break;
        names << trimNul(wireName(entry));
    }
    return names;
}

QString trimNul(const QString& text) {
    const auto strip = [](QChar c) { return c == u' ' || c == u'\0'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    // For a text of nothing but spaces and NULs, this loop brings `end` down to `begin`, and the
    // result is empty.
    while (end > begin && strip(text.at(end - 1)))
        --end;
    while (begin < end && strip(text.at(begin)))
        ++begin;
    return text.mid(begin, end - begin);
}

quint32 findConnection(ConnectionBackend& backend, const QString& name) {
    const auto first = firstActiveConnection(backend);
    // A match further down the list is not looked for: 0 can also mean that the entry is connected
    // but not listed first.
    return first && first->entryName == name ? first->handle : 0;
}

QString getActiveConnection(ConnectionBackend& backend) {
    const auto first = firstActiveConnection(backend);
    return first ? first->entryName : QString();
}

quint32 getConnState(ConnectionBackend& backend, quint32 handle) {
    // Folds "not listed" into 0; a caller that must tell it from a state code of 0 uses
    // connectionState().
    return connectionState(backend, handle).value_or(0);
}

std::optional<quint32> connectionState(ConnectionBackend& backend, quint32 handle) {
    return backend.connectionState(handle);
}

void dialEntry(ConnectionBackend& backend, const QString& name) {
    backend.dial(name.toLatin1());
}

std::optional<QString> takeDialFailure(ConnectionBackend& backend, const QString& name) {
    const std::optional<QString> failure = backend.takeDialFailure(name.toLatin1());
    if (!failure)
        return std::nullopt;
    QByteArray text = failure->toUtf8();
    if (const qsizetype nul = text.indexOf('\0'); nul >= 0)
        text.truncate(nul);
    // Cutting at the NUL came first, so the limit applies only to text that is kept; the byte
    // subtracted is the terminator's.
    return QString::fromUtf8(cutUtf8(text, kDialFailureBytes - 1));
}

}  // namespace kestro

#pragma once

#include "backends/connection_backend.h"

#include <QList>
#include <QMap>

namespace kestro::testing {

// A connection backend whose phonebook, connections and counters the test sets directly; it
// records the dials and hang-ups it was asked for.
class ScriptedBackend : public ConnectionBackend {
  public:
    QList<QByteArray> entries;
    QList<Connection> connections;
    QMap<quint32, quint32> states;
    QMap<quint32, ByteCounters> counters;
    QList<quint32> hangUps;
    QList<QByteArray> dials;
    QMap<QByteArray, QString> dialFailures;  // answered once, then removed

    QList<QByteArray> phonebookEntries() override { return entries; }
    QList<Connection> activeConnections() override { return connections; }
    std::optional<quint32> connectionState(quint32 handle) override {
        if (!states.contains(handle))
            return std::nullopt;
        return states.value(handle);
    }
    void hangUp(quint32 handle) override { hangUps << handle; }
    void dial(const QByteArray& entryName) override { dials << entryName; }
    std::optional<ByteCounters> byteCounters(quint32 handle) override {
        if (!counters.contains(handle))
            return std::nullopt;
        return counters.value(handle);
    }
    std::optional<QString> takeDialFailure(const QByteArray& entryName) override {
        if (!dialFailures.contains(entryName))
            return std::nullopt;
        return dialFailures.take(entryName);
    }
    // Tells the listener that the test changed the script, as a real backend would.
    void changed() { announceChange(); }
};

}  // namespace kestro::testing

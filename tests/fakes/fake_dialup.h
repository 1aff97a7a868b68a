#pragma once

#include "backends/connection_backend.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kestro::testing {

// A connection backend that answers from a script the test sets and records every dial,
// hang-up and failure query. It announces nothing by itself: a test calls announceChange()
// after changing the script, as a real backend would.
class FakeConnectionBackend : public ConnectionBackend {
  public:
    // Script.
    QList<QByteArray> entries;
    QList<Connection> connections;
    QMap<quint32, quint32> states;              // handle -> state; other handles are not listed
    QMap<quint32, ByteCounters> counters;       // handle -> counters; other handles have none
    bool hangUpRemoves = true;                  // a hang-up takes the connection out of the list
    std::function<void()> onActiveConnections;  // runs before each listing of the connections
    std::function<void(const QByteArray&)> onDial;  // runs after each dial is recorded
    QMap<QByteArray, QString> dialFailures;         // entry -> reason, answered once, then removed
    QStringList uplinks;                            // answered by uplinkInterfaces()

    void addEntry(const QByteArray& name) { entries << name; }
    void addConnection(quint32 handle, const QByteArray& name, quint32 state = 8192);

    // Record.
    QList<QByteArray> dials;
    QList<quint32> hangUps;
    QList<QByteArray> failureQueries;  // the entry name of each takeDialFailure call
    int uplinkQueries = 0;

    QList<QByteArray> phonebookEntries() override { return entries; }
    QList<Connection> activeConnections() override;
    std::optional<quint32> connectionState(quint32 handle) override;
    void hangUp(quint32 handle) override;
    void dial(const QByteArray& entryName) override;
    std::optional<ByteCounters> byteCounters(quint32 handle) override;
    std::optional<QString> takeDialFailure(const QByteArray& entryName) override;
    QStringList uplinkInterfaces() override {
        ++uplinkQueries;
        return uplinks;
    }

    using ConnectionBackend::announceChange;
};

}  // namespace kestro::testing

#pragma once

#include "ras/remote_access.h"
#include "ras/statistics_registry.h"
#include "ras/version_query.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace kestro::testing {

// A remote access service that answers from a script and records every call.
class FakeRemoteAccess : public RemoteAccess {
  public:
    // The 257-byte name field holding `name`, its NUL terminator and then `afterTerminator`;
    // the rest is zero. Longer input is cut to the field.
    static QByteArray nameField(const QByteArray& name, const QByteArray& afterTerminator = {});

    struct ScriptedConnection {
        quint32 handle = 0;
        QByteArray nameField;  // raw, see nameField()
    };
    struct EnumCall {
        quint32 byteCount = 0;  // as passed in
        quint32 countIn = 0;    // the count variable as passed in
        quint32 dwSize = 0;     // of the first record, as passed in
        bool nullReserved = false;
        bool nullPhonebook = false;
        bool zeroBeyondSize = false;  // every buffer byte after dwSize was zero
    };
    struct StatusCall {
        quint32 handle = 0;
        quint32 dwSize = 0;
    };

    // Script. Records are written as the real service does, when they fit; otherwise nothing
    // is written and BufferTooSmall is answered with the size needed.
    QList<QByteArray> entryFields;
    quint32 entriesResult = 0;                  // returned when the records were written
    std::optional<quint32> reportedEntryCount;  // replaces the count written back
    QList<ScriptedConnection> connections;
    quint32 connectionsResult = 0;
    std::optional<quint32> reportedConnectionCount;
    QMap<quint32, quint32> states;            // handle -> state; other handles give InvalidHandle
    bool hangUpRemoves = true;                // a hang-up takes the connection out of the list
    std::function<void()> onEnumConnections;  // runs before each connection enumeration
    QMap<QByteArray, QString> dialFailures;   // entry -> reason, answered once, then removed
    QStringList uplinks;                      // answered by uplinkInterfaces()

    void addEntry(const QByteArray& name) { entryFields << nameField(name); }
    void addConnection(quint32 handle, const QByteArray& name, quint32 state = 8192);

    // Record.
    std::vector<EnumCall> entryCalls;
    std::vector<EnumCall> connectionCalls;
    std::vector<StatusCall> statusCalls;
    QList<quint32> hangUps;
    QList<QByteArray> failureQueries;  // the entry name of each getDialFailure call

    quint32 enumEntries(const char* reserved, const char* phonebook, quint8* buffer,
                        quint32* byteCount, quint32* entryCount) override;
    quint32 enumConnections(quint8* buffer, quint32* byteCount, quint32* connectionCount) override;
    quint32 getConnectStatus(quint32 handle, quint8* statusRecord) override;
    quint32 hangUp(quint32 handle) override;
    quint32 getDialFailure(const char* entryName, char* reason, quint32 reasonBytes) override;
    QStringList uplinkInterfaces() override {
        ++uplinkQueries;
        return uplinks;
    }
    int uplinkQueries = 0;
    quint32 connectionNotification(std::function<void()> onChange) override {
        changeListener = std::move(onChange);
        return RasError::Success;
    }

    // The registered change listener; a test calls announceChange() after changing the script,
    // as a service that notifies would. Without it the program only sees what it polls.
    std::function<void()> changeListener;
    void announceChange() {
        if (changeListener)
            changeListener();
    }
};

// Dynamic statistics from a script of raw values, recording every call.
class FakeStatisticsRegistry : public StatisticsRegistry {
  public:
    struct Open {
        quintptr root = 0;
        QString subKey;
        quint32 options = 0;
        quint32 access = 0;
    };
    struct Query {
        quintptr key = 0;
        QString valueName;
        quint32 typeIn = 0;
        quint32 sizeIn = 0;
        bool bufferZero = false;  // the buffer's first sizeIn bytes were zero
    };

    // Makes the key exist (under HKEY_DYN_DATA_ROOT) and gives the value these raw bytes.
    void setValue(const QString& key, const QString& valueName, const QByteArray& bytes);
    // Little-endian 4-byte value.
    void setCounter(const QString& key, const QString& valueName, quint32 value);
    // The two dial-up adapter counters under "PerfStats\StatData".
    void setDialupCounters(quint32 transmitted, quint32 received);

    QMap<QString, QMap<QString, QByteArray>> keys;  // key -> value name -> raw bytes
    std::vector<Open> opens;
    std::vector<Query> queries;
    QList<quintptr> closes;
    qsizetype openKeys() const { return openHandles_.size(); }

    qint32 openKey(quintptr root, const QString& subKey, quint32 options, quint32 access,
                   quintptr* key) override;
    // Copies the value when it fits in *size; otherwise MoreData and nothing copied.
    qint32 queryValue(quintptr key, const QString& valueName, quint32* type, quint8* data,
                      quint32* size) override;
    qint32 closeKey(quintptr key) override;

  private:
    QMap<quintptr, QString> openHandles_;
    quintptr next_ = 0x100;
};

// A version query with a scripted platform id.
class FakeVersionQuery : public VersionQuery {
  public:
    quint32 platformId = 2;
    bool fail = false;         // answer false and leave the record alone
    QList<quint32> sizesSeen;  // the size field of each record passed in
    QList<bool> restZeroSeen;  // whether the rest of each record was zero

    bool getVersionEx(quint8* record) override;
};

}  // namespace kestro::testing

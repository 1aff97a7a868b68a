#include "fakes/fake_dialup.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace kestro::testing {

namespace {

bool allZero(const quint8* begin, std::size_t length) {
    return std::all_of(begin, begin + length, [](quint8 b) { return b == 0; });
}

// Common part of the two enumerations: records `count` the call, checks the space, writes the
// records with `write` when they fit.
template <typename Write>
quint32 enumerate(std::vector<FakeRemoteAccess::EnumCall>& calls, quint8* buffer,
                  quint32* byteCount, quint32* count, quint32 recordSize, qsizetype records,
                  quint32 result, std::optional<quint32> reportedCount, Write write) {
    FakeRemoteAccess::EnumCall call;
    call.byteCount = *byteCount;
    call.countIn = *count;
    if (buffer != nullptr && *byteCount >= 4) {
        call.dwSize = qFromLittleEndian<quint32>(buffer);
        call.zeroBeyondSize = allZero(buffer + 4, *byteCount - 4);
    }
    calls.push_back(call);
    const quint64 needed = quint64(recordSize) * quint64(records);
    if (buffer == nullptr || needed > *byteCount) {
        *byteCount = static_cast<quint32>(needed);
        *count = static_cast<quint32>(records);
        return RasError::BufferTooSmall;
    }
    for (qsizetype i = 0; i < records; ++i) {
        quint8* record = buffer + i * recordSize;
        std::memset(record, 0, recordSize);
        qToLittleEndian<quint32>(recordSize, record);
        write(record, i);
    }
    *byteCount = static_cast<quint32>(needed);
    *count = reportedCount.value_or(static_cast<quint32>(records));
    return result;
}

void copyField(quint8* to, const QByteArray& field) {
    std::memcpy(
        to, field.constData(),
        static_cast<std::size_t>(std::min<qsizetype>(field.size(), RasRecord::NameFieldBytes)));
}

}  // namespace

QByteArray FakeRemoteAccess::nameField(const QByteArray& name, const QByteArray& afterTerminator) {
    QByteArray field = name + '\0' + afterTerminator;
    field.resize(RasRecord::NameFieldBytes, '\0');
    return field;
}

void FakeRemoteAccess::addConnection(quint32 handle, const QByteArray& name, quint32 state) {
    connections << ScriptedConnection{handle, nameField(name)};
    states[handle] = state;
}

quint32 FakeRemoteAccess::enumEntries(const char* reserved, const char* phonebook, quint8* buffer,
                                      quint32* byteCount, quint32* entryCount) {
    const quint32 answer = enumerate(
        entryCalls, buffer, byteCount, entryCount, RasRecord::EntryNameSize, entryFields.size(),
        entriesResult, reportedEntryCount, [this](quint8* record, qsizetype i) {
            copyField(record + RasRecord::EntryNameOffset, entryFields.at(i));
        });
    entryCalls.back().nullReserved = reserved == nullptr;
    entryCalls.back().nullPhonebook = phonebook == nullptr;
    return answer;
}

quint32 FakeRemoteAccess::enumConnections(quint8* buffer, quint32* byteCount,
                                          quint32* connectionCount) {
    if (onEnumConnections)
        onEnumConnections();
    return enumerate(connectionCalls, buffer, byteCount, connectionCount, RasRecord::ConnectionSize,
                     connections.size(), connectionsResult, reportedConnectionCount,
                     [this](quint8* record, qsizetype i) {
                         qToLittleEndian<quint32>(connections.at(i).handle,
                                                  record + RasRecord::ConnectionHandleOffset);
                         copyField(record + RasRecord::ConnectionNameOffset,
                                   connections.at(i).nameField);
                     });
}

quint32 FakeRemoteAccess::getConnectStatus(quint32 handle, quint8* statusRecord) {
    statusCalls.push_back({handle, qFromLittleEndian<quint32>(statusRecord)});
    const auto it = states.constFind(handle);
    if (it == states.constEnd())
        return RasError::InvalidHandle;
    qToLittleEndian<quint32>(*it, statusRecord + RasRecord::StatusStateOffset);
    return RasError::Success;
}

quint32 FakeRemoteAccess::hangUp(quint32 handle) {
    hangUps << handle;
    if (hangUpRemoves) {
        connections.removeIf([handle](const ScriptedConnection& c) { return c.handle == handle; });
        states.remove(handle);
    }
    return RasError::Success;
}

quint32 FakeRemoteAccess::getDialFailure(const char* entryName, char* reason, quint32 reasonBytes) {
    const QByteArray name(entryName);
    failureQueries << name;
    const auto it = dialFailures.find(name);
    if (it == dialFailures.end())
        return RasError::NoDialFailure;
    const QByteArray text = it->toUtf8().left(qsizetype{reasonBytes} - 1);
    dialFailures.erase(it);
    std::memcpy(reason, text.constData(), static_cast<std::size_t>(text.size()));
    reason[text.size()] = '\0';
    return RasError::Success;
}

void FakeStatisticsRegistry::setValue(const QString& key, const QString& valueName,
                                      const QByteArray& bytes) {
    keys[key][valueName] = bytes;
}

void FakeStatisticsRegistry::setCounter(const QString& key, const QString& valueName,
                                        quint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    setValue(key, valueName, bytes);
}

void FakeStatisticsRegistry::setDialupCounters(quint32 transmitted, quint32 received) {
    setCounter(QStringLiteral("PerfStats\\StatData"),
               QStringLiteral("Dial-Up Adapter\\TotalBytesXmit"), transmitted);
    setCounter(QStringLiteral("PerfStats\\StatData"), QStringLiteral("Dial-Up Adapter\\BytesRecvd"),
               received);
}

qint32 FakeStatisticsRegistry::openKey(quintptr root, const QString& subKey, quint32 options,
                                       quint32 access, quintptr* key) {
    opens.push_back({root, subKey, options, access});
    if (root != HKEY_DYN_DATA_ROOT || !keys.contains(subKey))
        return RegError::FileNotFound;
    *key = next_++;
    openHandles_[*key] = subKey;
    return RegError::Success;
}

qint32 FakeStatisticsRegistry::queryValue(quintptr key, const QString& valueName, quint32* type,
                                          quint8* data, quint32* size) {
    queries.push_back({key, valueName, type ? *type : 0, size ? *size : 0,
                       data == nullptr || size == nullptr || allZero(data, *size)});
    if (type == nullptr || size == nullptr || data == nullptr)
        return 87;  // not used this way
    const auto handle = openHandles_.constFind(key);
    if (handle == openHandles_.constEnd())
        return 6;  // invalid handle
    const auto& values = keys[*handle];
    const auto value = values.constFind(valueName);
    if (value == values.constEnd())
        return RegError::FileNotFound;
    const auto length = static_cast<quint32>(value->size());
    *type = REG_BINARY_TYPE;
    if (length > *size) {
        *size = length;
        return RegError::MoreData;
    }
    std::memcpy(data, value->constData(), length);
    *size = length;
    return RegError::Success;
}

qint32 FakeStatisticsRegistry::closeKey(quintptr key) {
    closes << key;
    return openHandles_.remove(key) > 0 ? RegError::Success : 6;
}

bool FakeVersionQuery::getVersionEx(quint8* record) {
    sizesSeen << qFromLittleEndian<quint32>(record);
    restZeroSeen << allZero(record + 4, VersionRecord::Size - 4);
    if (fail)
        return false;
    qToLittleEndian<quint32>(platformId, record + VersionRecord::PlatformIdOffset);
    return true;
}

}  // namespace kestro::testing

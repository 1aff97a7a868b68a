/*
 * Answers registry-style queries with the byte counters of the backend's first active connection.
 * A caller opens the one known key, queries values through the handle it receives and closes it
 * again; the set of open handles ties the three calls together. Counters are fetched anew for each
 * query that copies data.
 */
#include "ras/backend_statistics_registry.h"

#include <QtEndian>

#include <optional>

namespace kestro {

namespace {

constexpr quint32 kValueBytes = 4;

enum class Counter { Transmitted, Received };

std::optional<Counter> counterNamed(const QString& valueName) {
    if (valueName.compare(u"Dial-Up Adapter\\TotalBytesXmit", Qt::CaseInsensitive) == 0) {
        return Counter::Transmitted;
    }
    if (valueName.compare(u"Dial-Up Adapter\\BytesRecvd", Qt::CaseInsensitive) == 0) {
        return Counter::Received;
    }
    return std::nullopt;
}

}  // namespace

qint32 BackendStatisticsRegistry::openKey(quintptr root, const QString& subKey, quint32 /*options*/,
                                          quint32 /*access*/, quintptr* key) {
    if (key == nullptr)
        return InvalidParameter;
    if (root != HKEY_DYN_DATA_ROOT ||
        subKey.compare(u"PerfStats\\StatData", Qt::CaseInsensitive) != 0) {
        return RegError::FileNotFound;
    }
    // Handles are never 0 and never handed out twice.
    const quintptr handle = nextKey_++;
    if (nextKey_ == 0)
        nextKey_ = 1;
    openKeys_.insert(handle);
    *key = handle;
    return RegError::Success;
}

qint32 BackendStatisticsRegistry::queryValue(quintptr key, const QString& valueName, quint32* type,
                                             quint8* data, quint32* size) {
    // The order of the checks decides the answer when several things are wrong: a closed handle
    // comes before an unknown value name, and that before a missing size pointer.
    if (!openKeys_.contains(key))
        return InvalidHandle;
    const std::optional<Counter> counter = counterNamed(valueName);
    if (!counter)
        return RegError::FileNotFound;
    if (data != nullptr && size == nullptr)
        return InvalidParameter;
    if (type != nullptr)
        *type = REG_BINARY_TYPE;
    // `data` is null too at this point, so the call only confirms that the value exists and gives
    // its type.
    if (size == nullptr)
        return RegError::Success;
    if (data == nullptr) {
        *size = kValueBytes;
        return RegError::Success;
    }
    if (*size < kValueBytes) {
        *size = kValueBytes;
        return RegError::MoreData;
    }
    // Stays 0 when there is no connection, and also when the backend has no counters for the first
    // one.
    quint64 bytes = 0;
    const QList<ConnectionBackend::Connection> connections = backend_.activeConnections();
    if (!connections.isEmpty()) {
        if (const auto counters = backend_.byteCounters(connections.first().handle)) {
            bytes = *counter == Counter::Transmitted ? counters->transmitted : counters->received;
        }
    }
    // The cast drops the high bits: a count of 4294967301 is delivered as 5, so a reader sees the
    // value start over after 4294967295.
    qToLittleEndian<quint32>(static_cast<quint32>(bytes), data);
    *size = kValueBytes;
    return RegError::Success;
}

qint32 BackendStatisticsRegistry::closeKey(quintptr key) {
    // The removal itself tells whether the handle was open, so closing it a second time gives
    // InvalidHandle.
    return openKeys_.remove(key) ? RegError::Success : InvalidHandle;
}

}  // namespace kestro

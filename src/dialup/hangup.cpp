#include "dialup/hangup.h"

#include "core/wait.h"
#include "dialup/connection_queries.h"

#include <array>

namespace kestro {

namespace {
const QString kStatKey = QStringLiteral("PerfStats\\StatData");
const QString kBytesTransmitted = QStringLiteral("Dial-Up Adapter\\TotalBytesXmit");
const QString kBytesReceived = QStringLiteral("Dial-Up Adapter\\BytesRecvd");
// Time between the two traffic samples of the line-activity check.
constexpr int kSampleIntervalMs = 500;
}  // namespace

qint32 readStatValue(StatisticsRegistry& registry, const QString& keyPath,
                     const QString& valueName) {
    std::array<quint8, 4> buffer{};
    quint32 size = static_cast<quint32>(buffer.size());
    quint32 type = REG_BINARY_TYPE;
    quintptr key = 0;
    // A key that could not be opened is neither queried nor closed; a failed query may leave
    // anything in the buffer, so only a successful one is read. Both count as 0.
    if (registry.openKey(HKEY_DYN_DATA_ROOT, keyPath, 0, KEY_ALL_ACCESS_RIGHTS, &key) !=
        RegError::Success) {
        return 0;
    }
    const qint32 queried = registry.queryValue(key, valueName, &type, buffer.data(), &size);
    registry.closeKey(key);
    if (queried != RegError::Success)
        return 0;
    // Unsigned assembly: a fourth byte of 128 or more gives a negative value, not overflow.
    const quint32 value = quint32{buffer[0]} | quint32{buffer[1]} << 8 | quint32{buffer[2]} << 16 |
                          quint32{buffer[3]} << 24;
    return static_cast<qint32>(value);
}

qint32 getDialupTraffic(StatisticsRegistry& registry) {
    const qint32 transmitted = readStatValue(registry, kStatKey, kBytesTransmitted);
    const qint32 received = readStatValue(registry, kStatKey, kBytesReceived);
    return static_cast<qint32>(static_cast<quint32>(transmitted) + static_cast<quint32>(received));
}

bool doDisconnect(TimeService& time, RemoteAccess& ras, StatisticsRegistry& registry,
                  qint32& trafficBaseline, const std::function<bool()>& askUser) {
    trafficBaseline = getDialupTraffic(registry);
    waitMs(time, kSampleIntervalMs);
    const qint32 sample = getDialupTraffic(registry);
    // Difference modulo 2^32: counters that wrap still give the bytes that went over the line;
    // a counter that was reset gives a negative activity, which counts as idle.
    const qint32 activity =
        static_cast<qint32>(static_cast<quint32>(sample) - static_cast<quint32>(trafficBaseline));
    if (activity >= kActivityThreshold)
        return false;
    if (!askUser())
        return false;
    // The connection may have dropped while the user was asked: then nothing is left to do.
    const auto first = firstActiveConnection(ras);
    if (first)
        ras.hangUp(first->handle);
    return true;
}

}  // namespace kestro

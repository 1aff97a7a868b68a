#pragma once

#include "platform/time_service.h"
#include "ras/remote_access.h"
#include "ras/statistics_registry.h"

#include <QString>

#include <functional>

namespace kestro {

// The first 4 bytes of a dynamic-statistics value as a little-endian number; 0 when the key or
// value cannot be read.
qint32 readStatValue(StatisticsRegistry& registry, const QString& keyPath,
                     const QString& valueName);

// Bytes transmitted plus bytes received by the dial-up adapter, modulo 2^32.
qint32 getDialupTraffic(StatisticsRegistry& registry);

// Fewer than this many bytes in the half second between two samples: the line is idle.
constexpr qint32 kActivityThreshold = 256;

// Line-activity check, the user's confirmation and the hang-up of the first active connection.
// `askUser` shows the confirmation dialog modally and answers its `ok`. True when the
// connection was hung up or none was left; false when the line was busy or the user refused.
bool doDisconnect(TimeService& time, RemoteAccess& ras, StatisticsRegistry& registry,
                  qint32& trafficBaseline, const std::function<bool()>& askUser);

}  // namespace kestro

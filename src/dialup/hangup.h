#pragma once

#include "dialup/line_meter.h"
#include "platform/time_service.h"

#include <functional>

namespace kestro {

// Fewer than this many bytes sent plus received in the half second between the two samples of
// the hang-up check: the line is idle.
constexpr quint64 kActivityThreshold = 256;
// Time between the two samples of the hang-up check.
constexpr int kActivitySampleMs = 500;

// Line-activity check, the user's confirmation and the hang-up of the first active connection.
// The check reads the first active connection's counters twice, kActivitySampleMs apart,
// through `meter`: busy when they grew by kActivityThreshold bytes or more per kActivitySampleMs
// of the time that actually passed between the samples (a wait that ends late, on a loaded
// host, does not make a quiet line look busy). Counters that went
// down (a restart) or that cannot be read (no counters, or the connection left meanwhile) count
// as idle: the user decides. `askUser` shows the confirmation dialog modally and answers its
// `ok`. True when the connection was hung up or none was left; false when the line was busy or
// the user refused.
bool doDisconnect(TimeService& time, LineMeter& meter, const std::function<bool()>& askUser);

}  // namespace kestro

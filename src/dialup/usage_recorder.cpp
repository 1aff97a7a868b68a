/*
 * Keeps references to the services it is given and takes over the limits by move. Both queries
 * answer nullopt, which callers read as no connection up and no monthly limit; the other methods
 * leave the state unchanged.
 */
#include "dialup/usage_recorder.h"

namespace kestro {

UsageRecorder::UsageRecorder(TimeService& time, RemoteAccess& ras, UsageStore* store,
                             VolumeLimits limits)
    : time_(time), ras_(ras), store_(store), limits_(std::move(limits)) {}

UsageRecorder::~UsageRecorder() = default;

void UsageRecorder::start() {}
void UsageRecorder::stop() {}
void UsageRecorder::noteDialStarted(const QString&, const QString&) {}
void UsageRecorder::noteDialFailed(const QString&, const QString&) {}
void UsageRecorder::noteHangUp(quint32, UsageEnding) {}
void UsageRecorder::look() {}

std::optional<UsageNow> UsageRecorder::current() {
    return std::nullopt;
}

std::optional<int> UsageRecorder::limitPercent(const QString&) {
    return std::nullopt;
}

}  // namespace kestro

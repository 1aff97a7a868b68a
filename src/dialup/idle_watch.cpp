#include "dialup/idle_watch.h"

#include "dialup/connection_queries.h"
#include "dialup/hangup.h"

namespace kestro {

namespace {
constexpr qint64 kMsPerMinute = 60000;
}  // namespace

std::optional<int> parseIdleMinutes(const QString& text) {
    if (text.isEmpty())
        return 0;
    // Five digits hold every valid value; more, or anything but digits, is no idle time.
    if (text.size() > 5)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const int minutes = text.toInt();
    if (minutes > kMaxIdleMinutes)
        return std::nullopt;
    return minutes;
}

IdleWatch::IdleWatch(TimeService& time, RemoteAccess& ras, int minutes)
    : time_(time), ras_(ras), minutes_(minutes) {}

IdleWatch::~IdleWatch() = default;

void IdleWatch::watch(quint32 handle) {
    handle_ = handle;
    lastReading_.reset();
    if (const auto counters = ras_.connectionTraffic(handle))
        lastReading_ = counters->transmitted + counters->received;
    quietSinceMs_ = time_.monotonicMs();
    timer_ = time_.startTimer(kIdleSampleMs, [this] { sample(); });
}

void IdleWatch::end() {
    timer_.reset();
    handle_ = 0;
    lastReading_.reset();
}

void IdleWatch::restartQuiet() {
    quietSinceMs_ = time_.monotonicMs();
}

void IdleWatch::sample() {
    if (connectionState(ras_, handle_) != ConnState::Connected) {
        end();
        return;
    }
    const qint64 nowMs = time_.monotonicMs();
    const auto counters = ras_.connectionTraffic(handle_);
    if (!counters) {
        lastReading_.reset();
        quietSinceMs_ = nowMs;
        return;
    }
    // Unsigned sums wrap like the counters; a reading below the last one is a restart.
    const quint64 reading = counters->transmitted + counters->received;
    const bool active = lastReading_ && reading >= *lastReading_ &&
                        reading - *lastReading_ >= quint64{kActivityThreshold};
    if (active || !lastReading_)
        quietSinceMs_ = nowMs;
    lastReading_ = reading;
    if (reporting_ || nowMs - quietSinceMs_ < qint64{minutes_} * kMsPerMinute || !onIdle)
        return;
    reporting_ = true;
    onIdle();
    // onIdle may have ended the watch, and with it the timer that called this sample.
    reporting_ = false;
}

}  // namespace kestro

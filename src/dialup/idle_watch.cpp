/*
 * Measures how long one connection has been quiet and calls onIdle once that reaches the idle
 * time. The line meter drives it: each periodic reading runs sample(), which either moves the
 * start of the quiet time or compares it with the limit. The meter must outlive the watch, whose
 * destructor unregisters the listener.
 */
#include "dialup/idle_watch.h"

#include "dialup/connection_queries.h"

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

IdleWatch::IdleWatch(TimeService& time, LineMeter& meter, int minutes)
    : time_(time), meter_(meter), minutes_(minutes) {
    listener_ = meter_.addListener([this] {
        if (watching_)
            sample();
    });
}

IdleWatch::~IdleWatch() {
    meter_.removeListener(listener_);
}

void IdleWatch::watch(quint32 handle) {
    handle_ = handle;
    watching_ = true;
    lastReading_.reset();
    if (const auto counters = meter_.read(handle))
        lastReading_ = bytesCarried(*counters);
    quietSinceMs_ = time_.monotonicMs();
    // Makes sure the periodic reading runs, since without it sample() is not called.
    meter_.look();
}

void IdleWatch::end() {
    watching_ = false;
    handle_ = 0;
    lastReading_.reset();
}

void IdleWatch::restartQuiet() {
    quietSinceMs_ = time_.monotonicMs();
}

void IdleWatch::sample() {
    // An empty state, from a connection no longer listed, also differs from Connected and ends the
    // watch.
    if (connectionState(meter_.backend(), handle_) != ConnState::Connected) {
        end();
        return;
    }
    const qint64 nowMs = time_.monotonicMs();
    const auto counters = meter_.latest(handle_);
    if (!counters) {
        lastReading_.reset();
        quietSinceMs_ = nowMs;
        return;
    }
    // Unsigned sums wrap like the counters; a reading below the last one is a restart.
    const quint64 reading = bytesCarried(*counters);
    const bool active =
        lastReading_ && reading >= *lastReading_ && reading - *lastReading_ >= kIdleBusyBytes;
    // Without an earlier reading there is nothing to compare, so quiet time starts here.
    if (active || !lastReading_)
        quietSinceMs_ = nowMs;
    lastReading_ = reading;
    if (reporting_ || nowMs - quietSinceMs_ < qint64{minutes_} * kMsPerMinute || !onIdle)
        return;
    // Readings that arrive while onIdle runs still update the quiet time but stop at the check
    // above.
    reporting_ = true;
    onIdle();
    reporting_ = false;
}

}  // namespace kestro

#include "usage/usage_recorder.h"

#include "dialup/connection_queries.h"

#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestro {

namespace {

constexpr int kWarnPercent = 80;
constexpr int kFullPercent = 100;
// A reading below the previous one is a wrap only when the previous one was this high.
constexpr quint64 kWrapFloor = quint64{1} << 63;

// What a counter carried from `previous` to `now` (see the header on wraps and restarts).
quint64 counted(quint64 previous, quint64 now) {
    if (now >= previous)
        return now - previous;
    if (previous >= kWrapFloor)
        return now - previous;  // modulo 2^64
    return now;
}

qint64 localMidnightMs(QDate date) {
    return QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
}

}  // namespace

UsageRecorder::UsageRecorder(TimeService& time, LineMeter& meter, UsageStore* store,
                             VolumeLimits limits, QString backendName)
    : time_(time),
      meter_(meter),
      backendName_(std::move(backendName)),
      store_(store),
      limits_(std::move(limits)) {
    meterListener_ = meter_.addListener([this] { onReading(); });
}

UsageRecorder::~UsageRecorder() {
    meter_.removeListener(meterListener_);
}

void UsageRecorder::start() {
    if (started_)
        return;
    started_ = true;
    if (store_ && !store_->closeOpenSessions(UsageEnding::Stopped))
        storeFailed();
    look(true);
    for (const VolumeLimit& limit : limits_.limits)
        checkLimits(limit.entry);
    deliver();
}

void UsageRecorder::stop() {
    if (!started_)
        return;
    const qint64 now = time_.utcMs();
    for (Tracked& tracked : open_) {
        read(tracked);
        tracked.row.endMs = now;
        tracked.row.ending = UsageEnding::Stopped;
        tracked.changed = true;
        unwritten_.push_back(std::move(tracked));
    }
    open_.clear();
    writeChanged();
    started_ = false;
    minuteTimer_.reset();
    deliverSoon_.reset();
    lookSoon_.reset();
    // The program is ending: nothing is shown any more (a box would hold the end back).
    limitNotices_.clear();
    storeFailureNotice_.reset();
    usageChanged_ = false;
}

void UsageRecorder::noteDialStarted(const QString& entry, const QString& requesterIp) {
    dials_[entry] = PendingDial{requesterIp, time_.utcMs(), ++dialSerial_, false, std::nullopt};
}

void UsageRecorder::noteDialFailed(const QString& entry, const QString& reason) {
    if (!started_)
        return;
    // A connection listed by now belongs to the dial.
    look(false);
    const auto pending = dials_.find(entry);
    if (pending == dials_.end()) {
        deliver();
        return;
    }
    const PendingDial dial = pending->second;
    dials_.erase(pending);
    const auto listed = std::find_if(open_.begin(), open_.end(),
                                     [&](const Tracked& t) { return t.dial == dial.serial; });
    if (listed != open_.end()) {
        // Still listed: it ends so when it leaves the list, unless a hang-up note follows.
        listed->noted = UsageEnding::Failed;
        listed->notedFailure = reason;
    } else if (dial.endedRow) {
        // It left the list during the dial: a failed dial rather than a dropped line.
        Tracked amended;
        amended.row = *dial.endedRow;
        amended.row.ending = UsageEnding::Failed;
        amended.row.failure = reason;
        amended.writtenBytes = totalOf(amended);
        const auto unwritten =
            std::find_if(unwritten_.begin(), unwritten_.end(),
                         [&](const Tracked& t) { return t.dial == dial.serial; });
        if (unwritten != unwritten_.end()) {
            unwritten->row.ending = UsageEnding::Failed;
            unwritten->row.failure = reason;
        } else {
            unwritten_.push_back(std::move(amended));
        }
        writeChanged();
    } else if (!dial.seen) {
        // Nothing ever appeared: a row without bytes, from the dial's start to now.
        Tracked failed;
        failed.row.entry = entry;
        failed.row.backend = backendName_;
        failed.row.requester = dial.requester;
        failed.row.startMs = dial.startMs;
        failed.row.endMs = time_.utcMs();
        failed.row.lastSeenMs = failed.row.endMs;
        failed.row.ending = UsageEnding::Failed;
        failed.row.failure = reason;
        failed.dial = dial.serial;
        unwritten_.push_back(std::move(failed));
        writeChanged();
    }
    updateTimer();
    deliver();
}

void UsageRecorder::noteHangUp(quint32 handle, UsageEnding ending) {
    if (!started_)
        return;
    look(false);
    for (Tracked& tracked : open_) {
        if (tracked.handle != handle)
            continue;
        // The last chance to read the counters: the hang-up takes the connection away.
        read(tracked);
        tracked.noted = ending;
        tracked.notedFailure.clear();
    }
    // A backend need not announce a hang-up that it was asked for: the session ends at the
    // event pass after it.
    if (!lookSoon_)
        lookSoon_ = time_.startTimer(0, [this] {
            lookSoon_.reset();
            look();
        });
    deliver();
}

void UsageRecorder::look() {
    if (!started_)
        return;
    look(false);
    // Called from the service's change notice, which must not handle events: a notice that
    // shows a box goes out from the event loop.
    if (storeFailureNotice_ || !limitNotices_.empty() || usageChanged_) {
        if (!deliverSoon_)
            deliverSoon_ = time_.startTimer(0, [this] {
                deliverSoon_.reset();
                lookSoon_.reset();
                deliver();
            });
    }
}

void UsageRecorder::look(bool atStart) {
    const QList<ActiveConnection> listed = activeConnections(meter_.backend());
    const qint64 now = time_.utcMs();
    bool ended = false;
    // Ends first: a handle is never reused, so what left the list has ended for good.
    for (auto it = open_.begin(); it != open_.end();) {
        const quint32 handle = it->handle;
        const bool stillListed = std::any_of(
            listed.begin(), listed.end(), [handle](const auto& c) { return c.handle == handle; });
        if (stillListed) {
            read(*it);
            ++it;
            continue;
        }
        Tracked gone = std::move(*it);
        it = open_.erase(it);
        const UsageEnding ending = gone.noted.value_or(UsageEnding::Dropped);
        const QString failure = gone.notedFailure;
        gone.row.endMs = now;
        endSession(std::move(gone), ending, failure);
        ended = true;
    }
    if (ended)
        writeChanged();
    for (const ActiveConnection& connection : listed) {
        const bool known = std::any_of(open_.begin(), open_.end(), [&](const Tracked& t) {
            return t.handle == connection.handle;
        });
        if (known)
            continue;
        Tracked tracked;
        tracked.handle = connection.handle;
        tracked.firstSeenMonotonicMs = time_.monotonicMs();
        tracked.row.entry = connection.entryName;
        tracked.row.backend = backendName_;
        tracked.row.startMs = now;
        tracked.row.lastSeenMs = now;
        const auto dial = dials_.find(connection.entryName);
        if (!atStart && dial != dials_.end() && !dial->second.seen) {
            dial->second.seen = true;
            tracked.row.requester = dial->second.requester;
            tracked.dial = dial->second.serial;
        }
        if (atStart) {
            // What it carried before this run is not this session's.
            tracked.lastReading = meter_.read(connection.handle);
        }
        read(tracked);
        if (store_) {
            tracked.row.id = store_->addSession(tracked.row);
            if (tracked.row.id == 0)
                storeFailed();
            else
                commit(tracked);
        }
        open_.push_back(std::move(tracked));
        refreshBase(connection.entryName);
    }
    if (ended) {
        for (const VolumeLimit& limit : limits_.limits)
            checkLimits(limit.entry);
    }
    meter_.look();
    updateTimer();
}

void UsageRecorder::read(Tracked& tracked) {
    count(tracked, meter_.read(tracked.handle));
}

void UsageRecorder::onReading() {
    if (!started_)
        return;
    for (Tracked& tracked : open_)
        count(tracked, meter_.latest(tracked.handle));
}

void UsageRecorder::count(Tracked& tracked,
                          const std::optional<ConnectionBackend::ByteCounters>& now) {
    if (!now)
        return;
    const ConnectionBackend::ByteCounters before =
        tracked.lastReading.value_or(ConnectionBackend::ByteCounters{});
    const quint64 sent = counted(before.transmitted, now->transmitted);
    const quint64 received = counted(before.received, now->received);
    tracked.lastReading = now;
    tracked.row.lastSeenMs = time_.utcMs();
    if (sent == 0 && received == 0)
        return;
    tracked.row.bytesSent += sent;
    tracked.row.bytesReceived += received;
    tracked.changed = true;
}

void UsageRecorder::endSession(Tracked&& tracked, UsageEnding ending, const QString& failure) {
    tracked.row.ending = ending;
    tracked.row.failure = ending == UsageEnding::Failed ? failure : QString();
    tracked.changed = true;
    if (tracked.dial != 0) {
        // Its dial may still turn out to have failed (noteDialFailed amends the row).
        for (auto& [entry, dial] : dials_) {
            if (dial.serial == tracked.dial)
                dial.endedRow = tracked.row;
        }
    }
    unwritten_.push_back(std::move(tracked));
}

void UsageRecorder::writeChanged() {
    std::vector<Tracked*> batch;
    for (Tracked& tracked : open_) {
        if (tracked.changed)
            batch.push_back(&tracked);
    }
    for (Tracked& tracked : unwritten_)
        batch.push_back(&tracked);
    if (batch.empty())
        return;
    if (store_ && !storeBatch(batch)) {
        storeFailed();
        return;
    }
    for (Tracked* tracked : batch) {
        commit(*tracked);
        // A dial's session that ended is amended by id when the dial turns out to have failed.
        for (auto& [entry, dial] : dials_) {
            if (tracked->dial != 0 && dial.serial == tracked->dial && dial.endedRow)
                dial.endedRow = tracked->row;
        }
    }
    std::vector<QString> entries;
    for (const Tracked& tracked : unwritten_)
        entries.push_back(tracked.row.entry);
    unwritten_.clear();
    for (const QString& entry : entries)
        refreshBase(entry);
}

bool UsageRecorder::storeBatch(const std::vector<Tracked*>& batch) {
    bool written = true;
    std::vector<UsageSession> rows;
    for (Tracked* tracked : batch) {
        if (tracked->row.id == 0) {
            // Not stored yet (the store failed when it opened, or a failed dial's row).
            tracked->row.id = store_->addSession(tracked->row);
            if (tracked->row.id == 0) {
                written = false;
                continue;
            }
            commit(*tracked);  // the store holds its counters as they are now
        }
        rows.push_back(tracked->row);
    }
    if (!rows.empty() && !store_->updateSessions(rows))
        written = false;
    return written;
}

void UsageRecorder::commit(Tracked& tracked) {
    const quint64 total = totalOf(tracked);
    if (!store_ && !bases_.contains(tracked.row.entry)) {
        // Without a store the cache is all there is: it holds what this run committed.
        bases_[tracked.row.entry] = MonthBase{limitMonth(time_.utcMs()).first, 0, 0};
    }
    const auto base = bases_.find(tracked.row.entry);
    if (base != bases_.end() && base->second.monthStartMs == limitMonth(tracked.row.startMs).first)
        base->second.addedSince += total - tracked.writtenBytes;
    tracked.writtenBytes = total;
    tracked.changed = false;
}

void UsageRecorder::storeFailed() {
    if (storeFailureReported_)
        return;
    storeFailureReported_ = true;
    storeFailureNotice_ = store_ ? store_->lastError() : QString();
}

void UsageRecorder::refreshBase(const QString& entry) {
    if (!store_)
        return;
    const auto [from, to] = limitMonth(time_.utcMs());
    const std::optional<quint64> stored = store_->entryVolume(entry, from, to);
    if (!stored)
        return;  // the cache, kept up to date by this run's writes, stands
    bases_[entry] = MonthBase{from, *stored, 0};
}

quint64 UsageRecorder::monthVolume(const QString& entry) {
    const auto [from, to] = limitMonth(time_.utcMs());
    auto base = bases_.find(entry);
    if (base == bases_.end() || base->second.monthStartMs != from) {
        std::optional<quint64> stored = quint64{0};
        if (store_)
            stored = store_->entryVolume(entry, from, to);
        if (!stored) {
            // Unknown until the store answers: this run's counts only, asked again next time.
            stored = 0;
            bases_.erase(entry);
        } else {
            bases_[entry] = MonthBase{from, *stored, 0};
        }
        base = bases_.find(entry);
    }
    quint64 volume = base != bases_.end() ? base->second.stored + base->second.addedSince : 0;
    const auto inMonth = [&, from = from, to = to](const Tracked& t) {
        return t.row.entry == entry && t.row.startMs >= from && t.row.startMs < to;
    };
    for (const std::vector<Tracked>* list : {&open_, &unwritten_}) {
        for (const Tracked& tracked : *list) {
            if (inMonth(tracked))
                volume += totalOf(tracked) - tracked.writtenBytes;
        }
    }
    return volume;
}

std::optional<quint64> UsageRecorder::limitOf(const QString& entry) const {
    for (const VolumeLimit& limit : limits_.limits) {
        if (limit.entry == entry)
            return limit.bytes;
    }
    return std::nullopt;
}

std::pair<qint64, qint64> UsageRecorder::limitMonth(qint64 utcMs) const {
    const QDate today = QDateTime::fromMSecsSinceEpoch(utcMs).date();
    const QDate first = limitMonthStart(today, limits_.startDay);
    return {localMidnightMs(first), localMidnightMs(first.addMonths(1))};
}

std::optional<int> UsageRecorder::limitPercent(const QString& entry) {
    const std::optional<quint64> limit = limitOf(entry);
    if (!limit || *limit == 0)
        return std::nullopt;
    const long double share =
        static_cast<long double>(monthVolume(entry)) * 100.0L / static_cast<long double>(*limit);
    if (share >= static_cast<long double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(std::floor(share));
}

void UsageRecorder::checkLimits(const QString& entry) {
    const std::optional<int> percent = limitPercent(entry);
    if (!percent || *percent < kWarnPercent)
        return;
    const qint64 month = limitMonth(time_.utcMs()).first;
    const int reached = *percent >= kFullPercent ? kFullPercent : kWarnPercent;
    if (!announced_.insert({entry, month, reached}).second)
        return;
    // Past both at once: the notice of 100 says everything.
    if (reached == kFullPercent)
        announced_.insert({entry, month, kWarnPercent});
    limitNotices_.emplace_back(entry, reached);
}

std::optional<UsageNow> UsageRecorder::current() {
    const std::optional<ActiveConnection> first = firstActiveConnection(meter_.backend());
    if (!first)
        return std::nullopt;
    for (Tracked& tracked : open_) {
        if (tracked.handle != first->handle)
            continue;
        read(tracked);
        UsageNow now;
        now.entry = tracked.row.entry;
        now.onlineMs = time_.monotonicMs() - tracked.firstSeenMonotonicMs;
        now.bytesSent = tracked.row.bytesSent;
        now.bytesReceived = tracked.row.bytesReceived;
        now.monthBytes = monthVolume(tracked.row.entry);
        now.limitBytes = limitOf(tracked.row.entry);
        return now;
    }
    return std::nullopt;
}

void UsageRecorder::updateTimer() {
    const bool needed = started_ && (!open_.empty() || !unwritten_.empty());
    if (!needed) {
        minuteTimer_.reset();
    } else if (!minuteTimer_) {
        minuteTimer_ = time_.startTimer(kFlushIntervalMs, [this] { onMinute(); });
    }
}

void UsageRecorder::onMinute() {
    look(false);
    for (Tracked& tracked : open_)
        read(tracked);
    writeChanged();
    std::vector<QString> entries;
    for (const Tracked& tracked : open_)
        entries.push_back(tracked.row.entry);
    for (const QString& entry : entries)
        refreshBase(entry);
    for (const VolumeLimit& limit : limits_.limits)
        checkLimits(limit.entry);
    usageChanged_ = usageChanged_ || !open_.empty();
    updateTimer();
    deliver();
}

void UsageRecorder::deliver() {
    // A notice may open a modal box, in which events (and so the recorder) run again: each
    // notice is taken out before it is delivered, and a nested call delivers the rest.
    if (delivering_)
        return;
    delivering_ = true;
    while (storeFailureNotice_ || !limitNotices_.empty() || usageChanged_) {
        if (storeFailureNotice_) {
            const QString error = *std::exchange(storeFailureNotice_, std::nullopt);
            if (onStoreFailed)
                onStoreFailed(error);
        } else if (!limitNotices_.empty()) {
            const auto [entry, percent] = limitNotices_.front();
            limitNotices_.erase(limitNotices_.begin());
            if (onLimitReached)
                onLimitReached(entry, percent);
        } else {
            usageChanged_ = false;
            if (onUsageChanged)
                onUsageChanged();
        }
    }
    delivering_ = false;
}

}  // namespace kestro

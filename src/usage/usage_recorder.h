#pragma once

#include "dialup/line_meter.h"
#include "platform/time_service.h"
#include "usage/usage_store.h"
#include "usage/volume_limits.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace kestro {

// What the watchers and the connect requests learn of the first active connection's usage.
struct UsageNow {
    QString entry;
    qint64 onlineMs = 0;  // since the connection was first seen
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0;
    // Sent plus received by this entry in the current limit month, this session included.
    quint64 monthBytes = 0;
    std::optional<quint64> limitBytes;  // the entry's monthly limit, if one is set
};

// The server's usage record: one row per connection it sees, dialed by Kestro or not, with who
// asked for it, its byte counters (64-bit differences of the connection's counters, so a
// counter that restarts or wraps loses nothing) and how it ended. Counters are taken from every
// reading of the line meter (every kLineReadingIntervalMs while a connection is listed) and
// written at least once a minute while a connection is up and at its end, batched off the
// datagram path. A store
// that fails is reported once and otherwise ignored: the record never refuses a dial.
//
// Details of the record:
// - A session opens when a connection first appears in the backend's list and
//   ends when it leaves the list, whatever its state meanwhile: a line that reports
//   Disconnected (8193) still counts while it is listed, since its counters can still be read.
// - Counters are read at every look, at every reading of the line meter and at each end; the
//   store is written once a minute (one updateSessions batch), when a session opens (one
//   addSession) and when one ends. A connection that leaves the list cannot be read any more:
//   its session keeps the counters of the last reading, which is at most kLineReadingIntervalMs
//   old (a line that drops loses at most that). Hang-ups by the server are noted first
//   (noteHangUp), which reads them.
// - The first reading of a connection that appears while the recorder runs counts whole (its
//   counters started with the connection). The first reading of one already up at start() is
//   the base only: what it carried before was recorded by the run that saw it.
// - A reading below the previous one is a wrap when the previous one was in the upper half of
//   the 64-bit range (the difference modulo 2^64 counts), else a restart of the counter (the
//   new reading counts whole).
// - While the store fails, sessions stay in memory and every write is tried again at the next
//   minute (the timer runs while anything is open or unwritten); only the first failure is
//   reported.
// - The month's volume of an entry is what the store held at its last query plus what this run
//   counted since, so that limitPercent() and current() never wait for more than one small
//   query (none while the cache is fresh). The limit month starts at local midnight of the day
//   limitMonthStart() gives for the local date.
// - When one reading takes an entry past both 80 % and 100 %, only 100 is announced (80 then
//   counts as announced): one notice says everything.
class UsageRecorder {
  public:
    // `store` may be null: then nothing is written, and the month's volume is what this run saw.
    // `backendName` names the backend in each row (the KESTRO_RAS value).
    UsageRecorder(TimeService& time, LineMeter& meter, UsageStore* store, VolumeLimits limits,
                  QString backendName);
    ~UsageRecorder();
    UsageRecorder(const UsageRecorder&) = delete;
    UsageRecorder& operator=(const UsageRecorder&) = delete;

    // Closes the sessions a previous run left open ("server stopped", at their last counters),
    // records the connections already up (outside Kestro) and starts the minute's flush.
    void start();
    // Ends every open session with UsageEnding::Stopped and writes it. The program is ending:
    // nothing more is announced, not even a failure of that last write.
    void stop();

    // A dial of `entry` for the sender at `requesterIp` begins: the connection of that entry
    // that appears next is its.
    void noteDialStarted(const QString& entry, const QString& requesterIp);
    // The dial of `entry` failed with `reason`: its session (a row without bytes when its
    // connection never appeared) ends with UsageEnding::Failed. A connection still listed ends
    // so when it leaves the list (unless a hang-up is noted first); one that left during the
    // dial, first recorded as dropped, is rewritten as failed.
    void noteDialFailed(const QString& entry, const QString& reason);
    // The server is about to hang up `handle` for `ending` (Request or Idle): the session ends
    // that way when the connection leaves the list. A connection that leaves without such a
    // note was dropped.
    void noteHangUp(quint32 handle, UsageEnding ending);
    // The connections changed (the backend's notice): opens and ends sessions.
    // Its notices go out from the event loop, after the backend's notice has returned.
    void look();

    // The first active connection's usage now; nullopt while none is up.
    std::optional<UsageNow> current();
    // How much of `entry`'s monthly limit is used, in percent rounded down; nullopt when the
    // entry has no limit.
    std::optional<int> limitPercent(const QString& entry);

    // Called once per limit month and entry when its use reaches 80 %, and once when it reaches
    // 100 % (`percent` is 80 or 100).
    std::function<void(const QString& entry, int percent)> onLimitReached;
    // Called after the minute's reading of the counters while a connection is up: what
    // current() answers has changed. A session that opens or ends comes with a change of the
    // connections, which the server's watchers hear of anyway (with the usage, while connected),
    // so it calls nothing: one notice per change.
    std::function<void()> onUsageChanged;
    // Called once, with the store's description, when the store first fails.
    std::function<void(const QString& error)> onStoreFailed;

    // The limit of `entry` in bytes; nullopt when it has none.
    std::optional<quint64> limitOf(const QString& entry) const;
    // The limits of KESTRO_LIMITS, in the order of the setting.
    const VolumeLimits& limits() const { return limits_; }
    // The limit month that `utcMs` falls in: its first and the next month's first millisecond
    // (local midnight of the start day).
    std::pair<qint64, qint64> limitMonth(qint64 utcMs) const;
    // Sent plus received by `entry` in the current limit month, this run's unwritten counts
    // included.
    quint64 monthVolume(const QString& entry);

    // Milliseconds between two readings that are written to the store.
    static constexpr int kFlushIntervalMs = 60000;

  private:
    struct Tracked {
        UsageSession row;
        quint32 handle = 0;
        qint64 firstSeenMonotonicMs = 0;
        std::optional<ConnectionBackend::ByteCounters> lastReading;
        // How the server said it would end (noteHangUp, noteDialFailed); Dropped without.
        std::optional<UsageEnding> noted;
        QString notedFailure;
        quint64 dial = 0;          // the serial of the dial that brought it up; 0: none
        quint64 writtenBytes = 0;  // sent plus received in the store (or committed in memory)
        bool changed = true;       // differs from what the store holds
    };
    struct PendingDial {
        QString requester;
        qint64 startMs = 0;
        quint64 serial = 0;
        bool seen = false;  // its connection appeared
        // Its session, when it ended before the dial's outcome was known.
        std::optional<UsageSession> endedRow;
    };
    struct MonthBase {
        qint64 monthStartMs = 0;
        quint64 stored = 0;      // the store's answer at the last query
        quint64 addedSince = 0;  // written by this run since that query
    };

    void look(bool atStart);
    // Reads the counters of `tracked` now.
    void read(Tracked& tracked);
    // Counts what `counters` carried since the reading before.
    void count(Tracked& tracked, const std::optional<ConnectionBackend::ByteCounters>& counters);
    void onReading();
    void endSession(Tracked&& tracked, UsageEnding ending, const QString& failure);
    // Writes every changed session (adding those the store lacks) in one batch.
    void writeChanged();
    // Adds the sessions the store lacks and updates all of `batch` in one call; false when
    // any of it failed.
    bool storeBatch(const std::vector<Tracked*>& batch);
    void commit(Tracked& tracked);
    void storeFailed();
    void refreshBase(const QString& entry);
    void checkLimits(const QString& entry);
    void updateTimer();
    void onMinute();
    // Delivers the notices collected meanwhile, after the state is complete.
    void deliver();
    quint64 totalOf(const Tracked& tracked) const {
        return tracked.row.bytesSent + tracked.row.bytesReceived;
    }

    TimeService& time_;
    LineMeter& meter_;
    QString backendName_;
    int meterListener_ = 0;
    UsageStore* store_;
    VolumeLimits limits_;
    bool started_ = false;
    std::vector<Tracked> open_;       // listed connections, in the order first seen
    std::vector<Tracked> unwritten_;  // ended, not yet in the store
    std::map<QString, PendingDial> dials_;
    quint64 dialSerial_ = 0;
    std::map<QString, MonthBase> bases_;
    // (entry, limit month start, percent) announced in this run.
    std::set<std::tuple<QString, qint64, int>> announced_;
    std::unique_ptr<TimerHandle> minuteTimer_;
    std::unique_ptr<TimerHandle> deliverSoon_;
    std::unique_ptr<TimerHandle> lookSoon_;
    bool storeFailureReported_ = false;
    // Notices waiting for deliver().
    std::vector<std::pair<QString, int>> limitNotices_;
    std::optional<QString> storeFailureNotice_;
    bool usageChanged_ = false;
    bool delivering_ = false;
};

}  // namespace kestro

#pragma once

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace kestro {

// How a recorded connection ended. Stored (and written by `kestro --usage --json`) as its
// code: "request", "idle", "dropped", "failed", "stopped"; an open session has none.
enum class UsageEnding {
    Open,     // still up, or left open by a server that did not stop in order
    Request,  // hung up on a disconnect request
    Idle,     // hung up after the idle time, with the local user's consent
    Dropped,  // went away without Kestro hanging it up
    Failed,   // the dial failed (the reason is kept beside it)
    Stopped,  // the server stopped while it was up (or was found open at the next start)
};

// The stored code of `ending`; empty for Open.
QString usageEndingCode(UsageEnding ending);
// The ending of a stored code; nullopt for an unknown one.
std::optional<UsageEnding> usageEndingFromCode(const QString& code);

// One connection as the usage record keeps it. Times are UTC milliseconds since the epoch.
struct UsageSession {
    qint64 id = 0;      // given by the store; 0 before it is stored
    QString entry;      // the phonebook entry
    QString backend;    // the connection manager's name ("sim", "nm", "pppd"), or empty
    QString requester;  // the requesting address as addressText() writes it; empty: outside Kestro
    qint64 startMs = 0;
    qint64 endMs = 0;       // 0 while open
    qint64 lastSeenMs = 0;  // when the counters below were read last
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0;
    UsageEnding ending = UsageEnding::Open;
    QString failure;  // why the dial failed, for UsageEnding::Failed; else empty
};

// What `kestro --usage` groups sessions by.
enum class UsageGrouping { Entry, Host, Day };

// The largest count a sum of the record reaches: what one row can hold (SQLite's integers are
// signed 64-bit), about 8 EiB or 292 million years. Sums stop there instead of wrapping.
constexpr quint64 kLargestUsageCount = std::numeric_limits<qint64>::max();

// a + b, stopping at kLargestUsageCount.
constexpr quint64 addCapped(quint64 a, quint64 b) {
    return std::min(std::min(a, kLargestUsageCount) + std::min(b, kLargestUsageCount),
                    kLargestUsageCount);
}
// The same for times; negative ones count as 0.
constexpr qint64 addCapped(qint64 a, qint64 b) {
    return static_cast<qint64>(addCapped(static_cast<quint64>(std::max<qint64>(a, 0)),
                                         static_cast<quint64>(std::max<qint64>(b, 0))));
}

// The totals of one group of sessions.
struct UsageGroup {
    // The entry, the requester (empty: outside Kestro), or the local day as YYYY-MM-DD.
    QString key;
    qint64 sessions = 0;
    qint64 onlineMs = 0;  // sum of (end, or last seen while open) - start
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0;
};

// What summarize() found.
struct UsageSummary {
    std::vector<UsageGroup> groups;
    // Sessions of the period left out of every group: a byte count that is negative. This
    // program never writes one; a damaged or planted record may hold one, and it would take
    // bytes off every sum it joined.
    qint64 unreadable = 0;
};

// The usage record: every connection the server saw. Every call returns at once (a locked
// database is not waited for beyond a short moment); a failing call answers false, 0 or nullopt
// and lastError() tells why. The record is never a reason to refuse a dial or to stop.
class UsageStore {
  public:
    virtual ~UsageStore() = default;

    // Stores a new session (its id is ignored); answers its id, or 0 when it was not stored.
    virtual qint64 addSession(const UsageSession& session) = 0;
    // Writes the counters, last-seen time, end, ending and failure of sessions stored before
    // (matched by id), all in one transaction.
    virtual bool updateSessions(const std::vector<UsageSession>& sessions) = 0;
    // Ends every session without an end at its last-seen time, with `ending`; answers how many
    // there were, or nullopt on failure.
    virtual std::optional<int> closeOpenSessions(UsageEnding ending) = 0;
    // Bytes sent plus received by the sessions of `entry` that started in [fromMs, toMs), up to
    // kLargestUsageCount; sessions whose counts are unreadable (see UsageSummary) count nothing.
    virtual std::optional<quint64> entryVolume(const QString& entry, qint64 fromMs,
                                               qint64 toMs) = 0;
    // The sessions that started in [fromMs, toMs), grouped by `by`, in ascending order of the
    // key; sums stop at kLargestUsageCount. A group holds at least one session.
    virtual std::optional<UsageSummary> summarize(qint64 fromMs, qint64 toMs, UsageGrouping by) = 0;
    virtual QString lastError() const = 0;
};

}  // namespace kestro

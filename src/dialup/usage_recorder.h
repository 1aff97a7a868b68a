#pragma once

#include "core/volume_limits.h"
#include "platform/time_service.h"
#include "platform/usage_store.h"
#include "ras/remote_access.h"

#include <QString>

#include <functional>
#include <optional>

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
// counter that restarts or wraps loses nothing) and how it ended. Counters are written at least
// once a minute while a connection is up and at its end, batched off the datagram path. A store
// that fails is reported once and otherwise ignored: the record never refuses a dial.
class UsageRecorder {
  public:
    // `store` may be null: then nothing is written, and the month's volume is what this run saw.
    UsageRecorder(TimeService& time, RemoteAccess& ras, UsageStore* store, VolumeLimits limits);
    ~UsageRecorder();
    UsageRecorder(const UsageRecorder&) = delete;
    UsageRecorder& operator=(const UsageRecorder&) = delete;

    // Closes the sessions a previous run left open ("server stopped", at their last counters),
    // records the connections already up (outside Kestro) and starts the minute's flush.
    void start();
    // Ends every open session with UsageEnding::Stopped and writes it.
    void stop();

    // A dial of `entry` for the sender at `requesterIp` begins: the connection of that entry
    // that appears next is its.
    void noteDialStarted(const QString& entry, const QString& requesterIp);
    // The dial of `entry` failed with `reason`: its session (a row without bytes when its
    // connection never appeared) ends with UsageEnding::Failed.
    void noteDialFailed(const QString& entry, const QString& reason);
    // The server is about to hang up `handle` for `ending` (Request or Idle): the session ends
    // that way when the connection leaves the list. A connection that leaves without such a
    // note was dropped.
    void noteHangUp(quint32 handle, UsageEnding ending);
    // The connections changed (the remote access service's notice): opens and ends sessions.
    void look();

    // The first active connection's usage now; nullopt while none is up.
    std::optional<UsageNow> current();
    // How much of `entry`'s monthly limit is used, in percent rounded down; nullopt when the
    // entry has no limit.
    std::optional<int> limitPercent(const QString& entry);

    // Called once per limit month and entry when its use reaches 80 %, and once when it reaches
    // 100 % (`percent` is 80 or 100).
    std::function<void(const QString& entry, int percent)> onLimitReached;
    // Called after the counters were read (at least once a minute while a connection is up) and
    // after a session opened or ended: what current() answers may have changed.
    std::function<void()> onUsageChanged;
    // Called once, with the store's description, when the store first fails.
    std::function<void(const QString& error)> onStoreFailed;

  private:
    TimeService& time_;
    RemoteAccess& ras_;
    UsageStore* store_;
    VolumeLimits limits_;
};

}  // namespace kestro

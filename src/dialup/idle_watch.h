#pragma once

#include "platform/time_service.h"
#include "ras/remote_access.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kestro {

// Longest idle time KESTRO_IDLE_MINUTES may set, in minutes: one week.
constexpr int kMaxIdleMinutes = 10080;

// Reads KESTRO_IDLE_MINUTES: empty (unset) or 0 for off (0), else whole minutes 1..10080 in
// decimal digits only (no sign, blanks or unit). nullopt for anything else.
std::optional<int> parseIdleMinutes(const QString& text);

// Milliseconds between two readings of the watched connection's counters.
constexpr int kIdleSampleMs = 500;

// Watches one connection for idleness. Every kIdleSampleMs its 64-bit counters (sent plus
// received) are read; a sample that carried kActivityThreshold bytes or more restarts the quiet
// time, and so does a sample the service cannot give (no counters: nothing is known to be
// quiet). A reading lower than the one before is a restarted counter: that sample counts as
// quiet. Once the quiet time has lasted the idle time, onIdle is called at every sample until
// restartQuiet() or end(); it is not called again while it runs (it may show a dialog whose
// events include further samples). The timer runs only while a connection is watched: the
// watch ends by end(), or at the first sample that finds the connection no longer connected.
class IdleWatch {
  public:
    IdleWatch(TimeService& time, RemoteAccess& ras, int minutes);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Watches `handle` from now on, in place of any connection watched before; its quiet time
    // starts now.
    void watch(quint32 handle);
    // Stops watching; no timer is left.
    void end();
    // The quiet time counts again from now: no idleness is reported for another idle time.
    void restartQuiet();

    bool watching() const { return timer_ != nullptr; }
    quint32 handle() const { return handle_; }
    int minutes() const { return minutes_; }

    std::function<void()> onIdle;

  private:
    void sample();

    TimeService& time_;
    RemoteAccess& ras_;
    int minutes_;
    quint32 handle_ = 0;
    std::optional<quint64> lastReading_;  // sent plus received at the sample before
    qint64 quietSinceMs_ = 0;             // monotonic
    bool reporting_ = false;              // onIdle is running
    std::unique_ptr<TimerHandle> timer_;
};

}  // namespace kestro

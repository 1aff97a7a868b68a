#pragma once

#include "dialup/hangup.h"
#include "dialup/line_meter.h"

#include <QString>

#include <functional>
#include <optional>

namespace kestro {

// Longest idle time KESTRO_IDLE_MINUTES may set, in minutes: one week.
constexpr int kMaxIdleMinutes = 10080;

// Reads KESTRO_IDLE_MINUTES: empty (unset) or 0 for off (0), else whole minutes 1..10080 in
// decimal digits only (no sign, blanks or unit). nullopt for anything else.
std::optional<int> parseIdleMinutes(const QString& text);

// Bytes sent plus received within one reading of the line meter that make it busy: the hang-up
// check's threshold per half second, over the meter's interval.
constexpr quint64 kIdleBusyBytes =
    kActivityThreshold * quint64{kLineReadingIntervalMs / kActivitySampleMs};

// Watches one connection for idleness, at each reading of the line meter (every
// kLineReadingIntervalMs): a reading that carried kIdleBusyBytes or more since the one before
// (sent plus received) restarts the quiet time, and so does a reading the backend cannot give
// (no counters: nothing is known to be quiet). A reading lower than the one before is a
// restarted counter: it counts as quiet. Once the quiet time has lasted the idle time, onIdle is
// called at every reading until restartQuiet() or end(); it is not called again while it runs
// (it may show a dialog whose events include further readings). The watch ends by end(), or at
// the first reading that finds the connection no longer connected.
class IdleWatch {
  public:
    IdleWatch(TimeService& time, LineMeter& meter, int minutes);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Watches `handle` from now on, in place of any connection watched before; its quiet time
    // starts now.
    void watch(quint32 handle);
    // Stops watching.
    void end();
    // The quiet time counts again from now: no idleness is reported for another idle time.
    void restartQuiet();

    bool watching() const { return watching_; }
    quint32 handle() const { return handle_; }
    int minutes() const { return minutes_; }

    std::function<void()> onIdle;

  private:
    void sample();

    TimeService& time_;
    LineMeter& meter_;
    int minutes_;
    quint32 handle_ = 0;
    int listener_ = 0;
    bool watching_ = false;
    std::optional<quint64> lastReading_;  // sent plus received at the reading before
    qint64 quietSinceMs_ = 0;             // monotonic
    bool reporting_ = false;              // onIdle is running
};

}  // namespace kestro

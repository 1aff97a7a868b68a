#pragma once

#include "platform/time_service.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

namespace kestro {

// Turns events that may come in floods into report lines, at most one per interval: the first
// event after a quiet interval is reported at once, the ones after it together when the
// interval is over. The owner keeps the counts and details; `report` makes the line from them
// (and resets them), and runs only when an event was counted since the last line.
class ThrottledReport {
  public:
    static constexpr qint64 kIntervalMs = 60'000;

    ThrottledReport(TimeService& time, std::function<void()> report)
        : time_(time), report_(std::move(report)) {}

    void count();

  private:
    void reportNow();

    TimeService& time_;
    std::function<void()> report_;
    bool pending_ = false;
    std::optional<qint64> reportedAtMs_;
    std::unique_ptr<TimerHandle> timer_;
};

}  // namespace kestro

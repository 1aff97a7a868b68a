#pragma once

#include "platform/time_service.h"

#include <QList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kestro::testing {

// A clock that moves only when the program waits or sleeps, and an event queue whose events
// (datagram deliveries, timer ticks, test actions) fire when the fake time reaches them.
class FakeTimeService : public TimeService {
  public:
    qint64 monotonicMs() override { return nowMs_; }
    // The wall clock moves with the fake time, from utcStartMs at fake time 0.
    qint64 utcMs() override { return utcStartMs + nowMs_; }
    void pumpEvents() override;
    void waitForEvents(int maxMs) override;
    void sleepMs(int ms) override;
    std::unique_ptr<TimerHandle> startTimer(int intervalMs, std::function<void()> onTick) override;

    // Schedules `action` as an event `delayMs` after now (events at the same time keep order).
    void post(qint64 delayMs, std::function<void()> action);
    // Lets fake time pass as an idle event loop would, firing every event due on the way.
    void advance(qint64 ms);
    // Fires events until none is left before `limitMs` from now; returns false on the limit.
    bool runUntilIdle(qint64 limitMs = qint64{24} * 3600 * 1000);

    qint64 nowMs() const { return nowMs_; }

    // 2026-03-15T10:00:00Z.
    qint64 utcStartMs = qint64{1773568800} * 1000;
    // Sets the wall clock to `ms` now, without firing events.
    void setUtcMs(qint64 ms) { utcStartMs = ms - nowMs_; }
    std::vector<int> sleeps;  // every sleepMs argument, in order
    int pumpCount = 0;
    int waitCount = 0;

  private:
    struct Event {
        qint64 seq;
        std::function<void()> action;
    };
    struct TimerState;
    bool fireDue();  // fires the earliest event due at or before now; false when none
    void scheduleTick(const std::shared_ptr<TimerState>& timer);

    qint64 nowMs_ = 0;
    qint64 seq_ = 0;
    std::multimap<qint64, Event> events_;
};

}  // namespace kestro::testing

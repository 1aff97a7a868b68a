/*
 * Keeps a clock that moves only when told to, over a queue ordered by due time. The waiting and
 * advancing methods share fireDue, which runs one due event, and differ in how far they move the
 * clock between events. A timer is a chain of ordinary events, each tick posting the next.
 */
#include "fakes/fake_time_service.h"

namespace kestro::testing {

struct FakeTimeService::TimerState {
    int intervalMs;
    std::function<void()> onTick;
    bool alive = true;
};

namespace {
class FakeTimerHandle : public TimerHandle {
  public:
    explicit FakeTimerHandle(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    ~FakeTimerHandle() override { *alive_ = false; }

  private:
    std::shared_ptr<bool> alive_;
};
}  // namespace

bool FakeTimeService::fireDue() {
    auto it = events_.begin();
    if (it == events_.end() || it->first > nowMs_)
        return false;
    // Taken out of the queue before it runs, because the action may post events or pump the queue
    // itself.
    auto action = std::move(it->second.action);
    events_.erase(it);
    action();
    return true;
}

void FakeTimeService::pumpEvents() {
    ++pumpCount;
    // Only what is due now; events a handler posts for later stay queued.
    while (fireDue()) {
    }
}

void FakeTimeService::waitForEvents(int maxMs) {
    ++waitCount;
    const qint64 deadline = nowMs_ + std::max(0, maxMs);
    auto it = events_.begin();
    if (it != events_.end() && it->first <= deadline) {
        // The clock stops at the first event, not the deadline: at 100 with maxMs 50 and an event
        // due at 120, it moves to 120. An overdue event never moves it back.
        nowMs_ = std::max(nowMs_, it->first);
        while (fireDue()) {
        }
    } else {
        nowMs_ = deadline;
    }
}

void FakeTimeService::sleepMs(int ms) {
    sleeps.push_back(ms);
    nowMs_ += std::max(0, ms);
}

void FakeTimeService::post(qint64 delayMs, std::function<void()> action) {
    events_.emplace(nowMs_ + std::max<qint64>(0, delayMs), Event{seq_++, std::move(action)});
}

void FakeTimeService::scheduleTick(const std::shared_ptr<TimerState>& timer) {
    post(timer->intervalMs, [this, timer] {
        if (!timer->alive)
            return;
        // The next tick is queued first, so an onTick that destroys its handle still stops the
        // timer: the queued tick finds alive false.
        scheduleTick(timer);
        timer->onTick();
    });
}

std::unique_ptr<TimerHandle> FakeTimeService::startTimer(int intervalMs,
                                                         std::function<void()> onTick) {
    auto timer = std::make_shared<TimerState>(TimerState{intervalMs, std::move(onTick)});
    scheduleTick(timer);
    // Points at the flag but shares ownership of the whole TimerState, so the handle's destructor
    // can write to it even when no event holds the timer.
    auto alive = std::shared_ptr<bool>(timer, &timer->alive);
    return std::make_unique<FakeTimerHandle>(alive);
}

void FakeTimeService::advance(qint64 ms) {
    const qint64 deadline = nowMs_ + ms;
    while (!events_.empty() && events_.begin()->first <= deadline) {
        // Each event sees its own due time: from 0, advance(25) runs a 10 ms timer at 10 and 20,
        // then leaves the clock at 25.
        nowMs_ = std::max(nowMs_, events_.begin()->first);
        fireDue();
    }
    nowMs_ = deadline;
}

bool FakeTimeService::runUntilIdle(qint64 limitMs) {
    const qint64 deadline = nowMs_ + limitMs;
    while (!events_.empty()) {
        // A running timer keeps the queue filled, so the limit is what ends the loop; the clock
        // then stays where the last event left it.
        if (events_.begin()->first > deadline)
            return false;
        nowMs_ = std::max(nowMs_, events_.begin()->first);
        fireDue();
    }
    return true;
}

}  // namespace kestro::testing

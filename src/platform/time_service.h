#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

namespace kestro {

// A repeating timer; destroying the handle stops it.
class TimerHandle {
  public:
    virtual ~TimerHandle() = default;
};

// Time and the event loop as one service, so that every wait of the program can run on a
// fake clock in tests. All calls are made on the one event thread.
class TimeService {
  public:
    virtual ~TimeService() = default;

    // Milliseconds on a monotonic clock that never restarts; for measuring elapsed time.
    virtual qint64 monotonicMs() = 0;
    // The wall clock: milliseconds since 1970-01-01T00:00:00Z. It may jump (the host's clock is
    // set); use monotonicMs() for durations.
    virtual qint64 utcMs() = 0;

    // Handles every pending event (datagrams, timer ticks, window events), then returns.
    virtual void pumpEvents() = 0;

    // Blocks without using the processor until at least one event has been handled or
    // `maxMs` milliseconds have passed, whichever comes first.
    virtual void waitForEvents(int maxMs) = 0;

    // Blocks for `ms` milliseconds and handles no events.
    virtual void sleepMs(int ms) = 0;

    // Calls `onTick` every `intervalMs` milliseconds, from the event loop, while the handle lives.
    virtual std::unique_ptr<TimerHandle> startTimer(int intervalMs,
                                                    std::function<void()> onTick) = 0;
};

}  // namespace kestro

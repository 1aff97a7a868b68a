#include "core/wait.h"

#include <algorithm>
#include <cmath>

namespace kestro {

namespace {
constexpr double kSecondsPerDay = 86400.0;
constexpr double kMidnightWindow = 2.0;
}  // namespace

bool waitUntil(TimeService& time, int ms, const std::function<bool()>& done) {
    const double start = time.clockSeconds();
    const double end = start + ms / 1000.0;
    for (;;) {
        time.pumpEvents();
        if (done && done())
            return true;
        const double now = time.clockSeconds();
        // The clock restarts at 0 at midnight: a wait that reaches past midnight ends there.
        if (now > end || now < kMidnightWindow || now < start)
            return false;
        // Sleep until the next event, the end of the wait, or midnight, whichever is first.
        const double wake = std::min(end, kSecondsPerDay);
        const int remainingMs = static_cast<int>(std::ceil((wake - now) * 1000.0)) + 1;
        time.waitForEvents(std::max(1, remainingMs));
    }
}

void waitMs(TimeService& time, int ms) {
    waitUntil(time, ms, nullptr);
}

}  // namespace kestro

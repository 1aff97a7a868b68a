#include "core/wait.h"

#include <algorithm>

namespace kestro {

bool waitUntil(TimeService& time, int ms, const std::function<bool()>& done) {
    const qint64 end = time.monotonicMs() + std::max(0, ms);
    for (;;) {
        time.pumpEvents();
        if (done && done())
            return true;
        const qint64 now = time.monotonicMs();
        if (now >= end)
            return false;
        // Sleep until the next event or the end of the wait, whichever is first.
        time.waitForEvents(static_cast<int>(end - now));
    }
}

void waitMs(TimeService& time, int ms) {
    waitUntil(time, ms, nullptr);
}

}  // namespace kestro

#include "core/throttled_report.h"

namespace kestro {

void ThrottledReport::count() {
    pending_ = true;
    const qint64 now = time_.monotonicMs();
    if (!reportedAtMs_ || now - *reportedAtMs_ >= kIntervalMs) {
        reportNow();
    } else if (!timer_) {
        // The rest of the interval; the timer repeats, but reportNow() stops it after one tick.
        const qint64 due = *reportedAtMs_ + kIntervalMs - now;
        timer_ = time_.startTimer(static_cast<int>(due), [this] { reportNow(); });
    }
}

void ThrottledReport::reportNow() {
    timer_.reset();
    if (!pending_)
        return;
    pending_ = false;
    reportedAtMs_ = time_.monotonicMs();
    report_();
}

}  // namespace kestro

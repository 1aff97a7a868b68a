#include "dialup/failure_reports.h"

#include <QList>

#include <algorithm>
#include <limits>
#include <utility>

namespace kestro {

FailureReports::FailureReports(TimeService& time, const Catalogue& msg,
                               std::function<void(const QString&)> show)
    : time_(time), msg_(msg), show_(std::move(show)) {}

void FailureReports::failed(const QString& entry, const QString& reason) {
    const auto open = windows_.find(entry);
    if (open != windows_.end() && open->reason == reason) {
        ++open->repeats;
        return;
    }
    close(entry);
    windows_.insert(entry, Window{reason, 0, time_.monotonicMs() + kFailureReportWindowMs});
    arm();
    show_(msg_.dialFailed.arg(entry, reason));
}

void FailureReports::connected(const QString& entry) {
    close(entry);
}

void FailureReports::close(const QString& entry) {
    const auto open = windows_.find(entry);
    if (open == windows_.end())
        return;
    const Window ended = *open;
    windows_.erase(open);
    // Shown after the window is gone: the report may handle events that report again.
    showRepeats(entry, ended);
}

void FailureReports::showRepeats(const QString& entry, const Window& ended) {
    if (ended.repeats > 0)
        show_(msg_.dialFailedRepeatedly.arg(entry, QString::number(ended.repeats), ended.reason));
}

void FailureReports::closeEnded() {
    const qint64 nowMs = time_.monotonicMs();
    QList<std::pair<QString, Window>> ended;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->endsAtMs <= nowMs) {
            ended.append({it.key(), *it});
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    // The timer goes with its tick (dropping a handle inside its own tick is allowed); the next
    // one is armed for the window that ends next, before anything is shown.
    timer_.reset();
    arm();
    for (const auto& [entry, window] : ended)
        showRepeats(entry, window);
}

void FailureReports::arm() {
    if (windows_.isEmpty()) {
        timer_.reset();
        return;
    }
    qint64 nextMs = std::numeric_limits<qint64>::max();
    for (const Window& window : std::as_const(windows_))
        nextMs = std::min(nextMs, window.endsAtMs);
    if (timer_ && timerDueMs_ <= nextMs)
        return;
    timerDueMs_ = nextMs;
    const qint64 delayMs = std::max<qint64>(0, nextMs - time_.monotonicMs());
    timer_ = time_.startTimer(static_cast<int>(std::min<qint64>(delayMs, kFailureReportWindowMs)),
                              [this] { closeEnded(); });
}

}  // namespace kestro

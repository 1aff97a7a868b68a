#pragma once

#include "core/catalogue.h"
#include "platform/time_service.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

namespace kestro {

// How long repeats of one entry's failure are counted instead of shown, in milliseconds.
constexpr qint64 kFailureReportWindowMs = 600000;

// The server's reports of failed dials to its local user. The first failure of an entry is shown
// with its reason at once. Further failures of that entry with the same reason within
// kFailureReportWindowMs of the first are only counted; the count is shown as one report,
// "... failed N more times", when the window ends or the outcome changes: the entry connects, or
// fails for another reason (which is then shown as a first failure).
class FailureReports {
  public:
    // `show` puts one text before the user (a box, or a line on standard error); it may handle
    // events meanwhile. `msg` is read at each report, so it may change afterwards.
    FailureReports(TimeService& time, const Catalogue& msg,
                   std::function<void(const QString&)> show);

    void failed(const QString& entry, const QString& reason);
    void connected(const QString& entry);

    // Entries whose window is open; for tests and bounds.
    qsizetype openWindows() const { return windows_.size(); }

  private:
    struct Window {
        QString reason;
        quint64 repeats = 0;  // failures after the shown one
        qint64 endsAtMs = 0;
    };
    // Ends the window of `entry`, if open, and shows its count, if any.
    void close(const QString& entry);
    void showRepeats(const QString& entry, const Window& ended);
    void closeEnded();
    void arm();

    TimeService& time_;
    const Catalogue& msg_;
    std::function<void(const QString&)> show_;
    QHash<QString, Window> windows_;
    std::unique_ptr<TimerHandle> timer_;
    qint64 timerDueMs_ = 0;
};

}  // namespace kestro

#include "platform/real_time_service.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QTimer>

namespace kestro {

namespace {
class QtTimerHandle : public TimerHandle {
  public:
    QtTimerHandle(int intervalMs, std::function<void()> onTick) {
        timer_.setInterval(intervalMs);
        QObject::connect(&timer_, &QTimer::timeout, std::move(onTick));
        timer_.start();
    }

  private:
    QTimer timer_;
};
}  // namespace

RealTimeService::RealTimeService() {
    monotonic_.start();
}

qint64 RealTimeService::monotonicMs() {
    return monotonic_.elapsed();
}

qint64 RealTimeService::utcMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

void RealTimeService::pumpEvents() {
    // Inside a queued call the GLib dispatcher skips calls queued before it; send them too.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void RealTimeService::waitForEvents(int maxMs) {
    // The single-shot timer bounds the blocking wait; any other event ends it sooner.
    QTimer wakeUp;
    wakeUp.setSingleShot(true);
    wakeUp.start(std::max(0, maxMs));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void RealTimeService::sleepMs(int ms) {
    QThread::msleep(static_cast<unsigned long>(std::max(0, ms)));
}

std::unique_ptr<TimerHandle> RealTimeService::startTimer(int intervalMs,
                                                         std::function<void()> onTick) {
    return std::make_unique<QtTimerHandle>(intervalMs, std::move(onTick));
}

}  // namespace kestro

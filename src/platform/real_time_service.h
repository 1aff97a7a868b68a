#pragma once

#include "platform/time_service.h"

#include <QElapsedTimer>

namespace kestro {

// The host's monotonic and wall clocks and the Qt event loop of the current thread.
class RealTimeService : public TimeService {
  public:
    RealTimeService();
    qint64 monotonicMs() override;
    qint64 utcMs() override;
    void pumpEvents() override;
    void waitForEvents(int maxMs) override;
    void sleepMs(int ms) override;
    std::unique_ptr<TimerHandle> startTimer(int intervalMs, std::function<void()> onTick) override;

  private:
    QElapsedTimer monotonic_;
};

}  // namespace kestro

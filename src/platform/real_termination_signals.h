#pragma once

#include "platform/termination_signals.h"

#include <memory>

class QSocketNotifier;

namespace kestro {

// SIGTERM, SIGINT and SIGHUP through a self-pipe: the signal handler only writes the signal's
// number into one end of a socket pair; a socket notifier on the other end hands it to the
// event loop. At most one instance exists at a time (the handler reaches it through a
// process-wide descriptor); destroying it restores the default actions.
class RealTerminationSignals : public TerminationSignals {
  public:
    RealTerminationSignals();
    ~RealTerminationSignals() override;
    RealTerminationSignals(const RealTerminationSignals&) = delete;
    RealTerminationSignals& operator=(const RealTerminationSignals&) = delete;

    void watch(std::function<void(int signal)> onRequest) override;

    // The signals that count as a request to end.
    static const int kSignals[3];

  private:
    void readPending();

    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(int)> onRequest_;
};

}  // namespace kestro

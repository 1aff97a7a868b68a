#pragma once

#include "platform/termination_signals.h"

#include <functional>
#include <vector>

namespace kestro::testing {

// Records who watches, and lets a test deliver a request as the event loop would hand it over.
class FakeTerminationSignals : public TerminationSignals {
  public:
    void watch(std::function<void(int signal)> onRequest) override {
        ++watchCalls;
        onRequest_ = std::move(onRequest);
    }
    // False when nobody watches (the host's default action would end the program).
    bool deliver(int signal) {
        delivered.push_back(signal);
        if (!onRequest_)
            return false;
        onRequest_(signal);
        return true;
    }
    int watchCalls = 0;
    std::vector<int> delivered;

  private:
    std::function<void(int)> onRequest_;
};

}  // namespace kestro::testing

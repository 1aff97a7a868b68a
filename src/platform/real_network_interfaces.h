#pragma once

#include "platform/network_interfaces.h"
#include "platform/time_service.h"

#include <optional>

namespace kestro {

// The interfaces as getifaddrs() lists them, read at the first question and again on
// refresh(), at most once a second by the time service's monotonic clock.
class RealNetworkInterfaces : public NetworkInterfaces {
  public:
    explicit RealNetworkInterfaces(TimeService& time) : time_(time) {}

    const InterfaceFacts* find(int index) override;
    int indexOfAddress(const QHostAddress& address) override;
    bool refresh() override;

    // Reads the host's interfaces now.
    static std::vector<InterfaceFacts> read();

  private:
    static constexpr qint64 kMinRefreshMs = 1000;

    TimeService& time_;
    std::vector<InterfaceFacts> interfaces_;
    std::optional<qint64> readAtMs_;
};

}  // namespace kestro

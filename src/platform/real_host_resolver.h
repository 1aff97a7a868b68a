#pragma once

#include "platform/host_resolver.h"

namespace kestro {

// The resolver through QHostInfo, whose lookups run on a thread of their own.
class RealHostResolver : public HostResolver {
  public:
    std::unique_ptr<HostLookup> lookUp(
        const QString& name, std::function<void(const std::vector<QHostAddress>&)> done) override;
};

}  // namespace kestro

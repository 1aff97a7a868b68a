#pragma once

#include "ras/version_query.h"

namespace kestro {

// The host as seen by the version query: a system of the NT family (platform id 2).
class RealVersionQuery : public VersionQuery {
  public:
    static constexpr quint32 PlatformId = 2;

    // Fails, leaving the record as it is, unless its size field holds VersionRecord::Size.
    bool getVersionEx(quint8* record) override;
};

}  // namespace kestro

#pragma once

#include <QtGlobal>

namespace kestro {

// The operating-system version record: 148 bytes, dwOSVersionInfoSize at 0, dwPlatformId at 16.
namespace VersionRecord {
constexpr quint32 Size = 148;
constexpr int PlatformIdOffset = 16;
}  // namespace VersionRecord

class VersionQuery {
  public:
    virtual ~VersionQuery() = default;
    // Fills the record whose size field the caller has set; returns false on failure.
    virtual bool getVersionEx(quint8* record) = 0;
};

}  // namespace kestro

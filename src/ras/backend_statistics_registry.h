#pragma once

#include "backends/connection_backend.h"
#include "ras/statistics_registry.h"

#include <QSet>

namespace kestro {

// The dial-up adapter's line statistics, served from a connection manager. The only key is
// "PerfStats\StatData" under HKEY_DYN_DATA_ROOT; its two values are the first active
// connection's byte counters, "Dial-Up Adapter\TotalBytesXmit" (transmitted) and
// "Dial-Up Adapter\BytesRecvd" (received), as 4-byte little-endian numbers holding the low 32
// bits. While no connection is up both values exist and read 0. Key and value names compare
// without regard to case, as registry names do.
class BackendStatisticsRegistry : public StatisticsRegistry {
  public:
    // A null out-pointer where one is required.
    static constexpr qint32 InvalidParameter = 87;
    // A key handle that is not open.
    static constexpr qint32 InvalidHandle = 6;

    explicit BackendStatisticsRegistry(ConnectionBackend& backend) : backend_(backend) {}

    qint32 openKey(quintptr root, const QString& subKey, quint32 options, quint32 access,
                   quintptr* key) override;
    // A buffer of fewer than 4 bytes receives nothing: *size gets 4 and the answer is MoreData.
    // A null `data` asks for the size only.
    qint32 queryValue(quintptr key, const QString& valueName, quint32* type, quint8* data,
                      quint32* size) override;
    qint32 closeKey(quintptr key) override;

  private:
    ConnectionBackend& backend_;
    QSet<quintptr> openKeys_;
    quintptr nextKey_ = 1;
};

}  // namespace kestro

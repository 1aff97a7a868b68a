#include "ras/real_version_query.h"

#include <QtEndian>

#include <cstring>

namespace kestro {

bool RealVersionQuery::getVersionEx(quint8* record) {
    if (record == nullptr || qFromLittleEndian<quint32>(record) != VersionRecord::Size) {
        return false;
    }
    // Version numbers and the service-pack text stay zero: nothing here uses them.
    std::memset(record + sizeof(quint32), 0, VersionRecord::Size - sizeof(quint32));
    qToLittleEndian<quint32>(PlatformId, record + VersionRecord::PlatformIdOffset);
    return true;
}

}  // namespace kestro

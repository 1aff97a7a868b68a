// The reader of KESTRO_LIMITS: any text an administrator could set. Limits it accepts must be
// written back by formatLimits and read back the same, with a start day a month always has.
#include "usage/volume_limits.h"

#include <cstddef>
#include <cstdint>

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString setting =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<VolumeLimits> limits = parseVolumeLimits(setting);
    if (limits) {
        if (limits->startDay < 1 || limits->startDay > kLatestLimitStartDay)
            __builtin_trap();
        for (const VolumeLimit& limit : limits->limits) {
            if (limit.bytes == 0 || limit.entry.isEmpty())
                __builtin_trap();
        }
        const std::optional<VolumeLimits> again = parseVolumeLimits(formatLimits(*limits));
        if (!again || !(*again == *limits))
            __builtin_trap();
    }
    return 0;
}

#include "dialup/hangup.h"

#include "core/wait.h"
#include "dialup/connection_queries.h"

#include <algorithm>
#include <optional>

namespace kestro {

namespace {

// The bytes that make the line busy over `elapsedMs` (at least kActivitySampleMs): the
// threshold at the same rate, rounded up.
quint64 busyBytes(qint64 elapsedMs) {
    const auto ms = static_cast<quint64>(std::max<qint64>(elapsedMs, kActivitySampleMs));
    constexpr auto sampleMs = static_cast<quint64>(kActivitySampleMs);
    return (kActivityThreshold * ms + sampleMs - 1) / sampleMs;
}

}  // namespace

bool doDisconnect(TimeService& time, LineMeter& meter, const std::function<bool()>& askUser) {
    ConnectionBackend& backend = meter.backend();
    const std::optional<ActiveConnection> sampled = firstActiveConnection(backend);
    const auto sample = [&]() -> std::optional<quint64> {
        if (!sampled)
            return std::nullopt;
        const auto counters = meter.read(sampled->handle);
        return counters ? std::optional<quint64>(bytesCarried(*counters)) : std::nullopt;
    };
    const std::optional<quint64> before = sample();
    const qint64 startMs = time.monotonicMs();
    waitMs(time, kActivitySampleMs);
    const std::optional<quint64> after = sample();
    const bool busy = before && after && *after >= *before &&
                      *after - *before >= busyBytes(time.monotonicMs() - startMs);
    if (busy)
        return false;
    if (!askUser())
        return false;
    // The connection may have dropped while the user was asked: then nothing is left to do.
    if (const auto first = firstActiveConnection(backend))
        backend.hangUp(first->handle);
    // A backend need not announce a hang-up it was asked for: the readings end here if it was the
    // last line.
    meter.look();
    return true;
}

}  // namespace kestro

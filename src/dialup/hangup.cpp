#include "dialup/hangup.h"

#include "core/wait.h"
#include "dialup/connection_queries.h"

#include <optional>

namespace kestro {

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
    waitMs(time, kActivitySampleMs);
    const std::optional<quint64> after = sample();
    const bool busy =
        before && after && *after >= *before && *after - *before >= kActivityThreshold;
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

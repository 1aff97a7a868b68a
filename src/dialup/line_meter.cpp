/*
 * Keeps the latest byte counters of the listed connections and tells listeners after each periodic
 * refresh. look() starts or stops the timer, and onInterval() replaces the readings before it runs
 * the listeners, so that latest() gives them the new values.
 */
#include "dialup/line_meter.h"

#include <vector>

namespace kestro {

LineMeter::LineMeter(TimeService& time, ConnectionBackend& backend)
    : time_(time), backend_(backend) {}

LineMeter::~LineMeter() = default;

std::optional<ConnectionBackend::ByteCounters> LineMeter::read(quint32 handle) {
    const std::optional<ConnectionBackend::ByteCounters> counters = backend_.byteCounters(handle);
    // A failed read also drops the older value, so latest() does not pass it off as current.
    if (counters)
        latest_.insert(handle, *counters);
    else
        latest_.remove(handle);
    return counters;
}

std::optional<ConnectionBackend::ByteCounters> LineMeter::latest(quint32 handle) const {
    const auto found = latest_.constFind(handle);
    if (found == latest_.constEnd())
        return std::nullopt;
    return *found;
}

void LineMeter::look() {
    if (backend_.activeConnections().isEmpty()) {
        timer_.reset();
        latest_.clear();
    } else if (!timer_) {
        // A running timer is left alone, so frequent calls do not postpone the next reading.
        timer_ = time_.startTimer(kLineReadingIntervalMs, [this] { onInterval(); });
    }
}

int LineMeter::addListener(std::function<void()> listener) {
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void LineMeter::removeListener(int id) {
    listeners_.erase(id);
}

void LineMeter::onInterval() {
    const QList<ConnectionBackend::Connection> listed = backend_.activeConnections();
    // The listeners still hear of the reading that found no connection: the lines are gone.
    if (listed.isEmpty())
        timer_.reset();
    QMap<quint32, ConnectionBackend::ByteCounters> readings;
    for (const ConnectionBackend::Connection& connection : listed) {
        if (const auto counters = backend_.byteCounters(connection.handle))
            readings.insert(connection.handle, *counters);
    }
    // Replacing the whole map forgets connections that left the list or gave no counters.
    latest_ = std::move(readings);
    // A listener may handle events, in which others are added or removed.
    std::vector<int> ids;
    // The ids are fixed before the first call, so a listener added meanwhile waits for the next
    // reading.
    ids.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_)
        ids.push_back(id);
    for (const int id : ids) {
        const auto listener = listeners_.find(id);
        if (listener != listeners_.end()) {
            // The copy keeps the callable alive if the listener removes itself while running.
            const std::function<void()> call = listener->second;
            call();
        }
    }
}

}  // namespace kestro

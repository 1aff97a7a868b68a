#include "dialup/dial_progress.h"

#include "backends/connection_backend.h"
#include "dialup/connection_queries.h"

#include <utility>

namespace kestro {

DialProgress::DialProgress(ConnectionBackend& backend, QString entry)
    : backend_(backend), entry_(std::move(entry)) {}

void DialProgress::look() {
    if (!failure_) {
        failure_ = takeDialFailure(backend_, entry_);
        news_ = news_ || failure_.has_value();
    }
    if (gone_)
        return;
    if (handle_ == 0) {
        handle_ = findConnection(backend_, entry_);
        if (handle_ == 0)
            return;
        news_ = true;
    }
    const std::optional<quint32> state = connectionState(backend_, handle_);
    // A connection that left the list during the dial has ended; it never reads as the state 0,
    // which would tell the client that the dial was cancelled.
    if (!state) {
        gone_ = true;
        news_ = true;
    }
    const quint32 current = state.value_or(ConnState::Disconnected);
    if (lastSeen_ == current)
        return;
    lastSeen_ = current;
    states_ << current;
    news_ = true;
}

QList<quint32> DialProgress::takeStates() {
    return std::exchange(states_, {});
}

}  // namespace kestro

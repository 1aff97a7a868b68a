#include "dialup/dial_progress.h"

#include "backends/connection_backend.h"
#include "dialup/connection_queries.h"

#include <utility>

namespace kestro {

DialProgress::DialProgress(RemoteAccess& ras, QString entry)
    : ras_(ras), entry_(std::move(entry)) {}

void DialProgress::look() {
    if (!failure_) {
        failure_ = takeDialFailure(ras_, entry_);
        news_ = news_ || failure_.has_value();
    }
    if (gone_)
        return;
    if (handle_ == 0) {
        handle_ = findConnection(ras_, entry_);
        if (handle_ == 0)
            return;
        news_ = true;
    }
    const std::optional<quint32> state = connectionState(ras_, handle_);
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

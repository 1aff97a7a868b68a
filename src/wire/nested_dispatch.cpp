/*
 * Puts each arriving datagram into a bounded queue and dispatches from its front. A handler that
 * lets more datagrams arrive re-enters arrive(), which drains the same queue one level deeper
 * until kMaxDepth is reached.
 */
#include "wire/nested_dispatch.h"

namespace kestro {

void NestedDispatch::arrive(const Datagram& datagram) {
    const bool full =
        waiting() >= kMaxWaiting || waitingBytes_ + datagram.data.size() > kMaxWaitingBytes;
    if (full) {
        ++dropped_;
        ++droppedInBurst_;
        return;
    }
    // Through the FIFO even when it is empty, so that nothing overtakes a datagram that waits.
    waiting_.push_back(datagram);
    waitingBytes_ += datagram.data.size();
    drain();
}

void NestedDispatch::drain() {
    while (depth_ < kMaxDepth && !waiting_.empty()) {
        // Taken off the queue before dispatch, since a nested drain() works on the same queue.
        const Datagram next = std::move(waiting_.front());
        waiting_.pop_front();
        waitingBytes_ -= next.data.size();
        ++depth_;
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        dispatch_(next);
    }
    if (waiting_.empty() && droppedInBurst_ > 0) {
        // Zeroed before the callback, so that drops during it count as a new burst.
        const quint64 count = droppedInBurst_;
        droppedInBurst_ = 0;
        if (onDropped)
            onDropped(count);
    }
}

void NestedDispatch::discardWaiting() {
    waiting_.clear();
    waitingBytes_ = 0;
}

}  // namespace kestro

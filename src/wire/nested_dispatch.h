#pragma once

#include "platform/datagram_endpoint.h"

#include <QtGlobal>

#include <deque>
#include <functional>

namespace kestro {

// Hands arriving datagrams to the dispatcher, nested inside handlers that wait, as designed,
// but never deeper than kMaxDepth activations. A datagram that arrives at that depth waits in a
// FIFO and is dispatched, in order, as the stack unwinds; while datagrams wait, later ones queue
// behind them so that the order of arrival is kept. When the FIFO is full (kMaxWaiting
// datagrams or kMaxWaitingBytes), further datagrams are dropped and counted. Memory and stack
// stay bounded under any flood.
class NestedDispatch {
  public:
    // Each activation holds a few kilobytes of stack (dispatcher, the waiting handler, the event
    // loop's frames). Legitimate traffic nests a handful deep: a handshake, one request and its
    // replies, a ping during a dial or a hang-up dialog. 32 leaves ample room for that and stays
    // far below any stack limit.
    static constexpr int kMaxDepth = 32;
    // Enough to absorb a short burst while the stack unwinds; beyond that, senders must repeat.
    static constexpr qsizetype kMaxWaiting = 256;
    // Datagrams can be 64 KB each; the FIFO holds at most this many bytes of them.
    static constexpr qsizetype kMaxWaitingBytes = qsizetype{1024} * 1024;

    explicit NestedDispatch(std::function<void(const Datagram&)> dispatch)
        : dispatch_(std::move(dispatch)) {}

    // Dispatches `datagram` now, or queues it, or drops it.
    void arrive(const Datagram& datagram);

    // Forgets the datagrams that wait; used when the endpoint they came through is closed.
    void discardWaiting();

    int depth() const { return depth_; }
    qsizetype waiting() const { return static_cast<qsizetype>(waiting_.size()); }
    quint64 dropped() const { return dropped_; }  // since the start

    // Runs once per burst of drops, when the FIFO has drained again, with the number of
    // datagrams dropped in that burst.
    std::function<void(quint64)> onDropped;

  private:
    void drain();

    std::function<void(const Datagram&)> dispatch_;
    std::deque<Datagram> waiting_;
    qsizetype waitingBytes_ = 0;
    int depth_ = 0;
    quint64 dropped_ = 0;
    quint64 droppedInBurst_ = 0;
};

}  // namespace kestro

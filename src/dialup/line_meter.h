#pragma once

#include "backends/connection_backend.h"
#include "platform/time_service.h"

#include <QMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kestro {

// The one reading of line activity: the 64-bit byte counters of the listed connections, as the
// connection backend counts them. The usage record, the idle watch and the hang-up check all
// read through it.
//
// While at least one connection is listed, every kLineReadingIntervalMs the counters of every
// listed connection are read and kept as its latest reading, and then the listeners run. The
// reading that finds no connection listed is the last one: no timer runs while none is listed. A
// connection that drops takes its counters with it; what went over it since its latest reading is
// lost, at most one interval's worth. read() takes a reading at once (the hang-up check's samples,
// a session's end noted by the server); it counts as the latest reading as well.
class LineMeter {
  public:
    LineMeter(TimeService& time, ConnectionBackend& backend);
    ~LineMeter();
    LineMeter(const LineMeter&) = delete;
    LineMeter& operator=(const LineMeter&) = delete;

    ConnectionBackend& backend() { return backend_; }

    // Reads the counters of `handle` now; nullopt when the backend has no counters for it (the
    // connection is not listed, or the backend cannot tell).
    std::optional<ConnectionBackend::ByteCounters> read(quint32 handle);
    // The latest reading of `handle` while it is listed; nullopt when it had none.
    std::optional<ConnectionBackend::ByteCounters> latest(quint32 handle) const;

    // The connections may have changed: starts the periodic reading when one is listed, stops
    // it when none is.
    void look();
    bool reading() const { return timer_ != nullptr; }

    // `listener` runs after each periodic reading, until removeListener(id). Listeners may
    // handle events (a listener that opens a dialog sees further readings meanwhile); one
    // removed during a reading is not called any more.
    int addListener(std::function<void()> listener);
    void removeListener(int id);

  private:
    void onInterval();

    TimeService& time_;
    ConnectionBackend& backend_;
    QMap<quint32, ConnectionBackend::ByteCounters> latest_;
    std::map<int, std::function<void()>> listeners_;
    int nextListener_ = 1;
    std::unique_ptr<TimerHandle> timer_;
};

// Milliseconds between two periodic readings of the listed connections' counters: what a line
// that drops by itself loses from the usage record at most.
constexpr int kLineReadingIntervalMs = 2000;

// Sent plus received; wraps like the counters.
inline quint64 bytesCarried(const ConnectionBackend::ByteCounters& counters) {
    return counters.transmitted + counters.received;
}

}  // namespace kestro

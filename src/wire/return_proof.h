#pragma once

#include <QString>
#include <QtGlobal>

#include <map>
#include <optional>

namespace kestro {

// Which senders have shown that they receive what the server sends to their address, so that
// a request that makes the server send more than it weighs ("connect:", "disconnect") is
// served only for them. An address proves itself by answering the server's "ping" with
// "ready", as every client does; a "ready" that no ping asked for proves nothing. Until it has,
// its latest request waits here and the server sends it one "ping" (four bytes, less than any
// request), so a forged sender never makes the server send more to its victim than it sent.
//
// A sender that cannot see the ping can still forge a "ready" on the chance that one is
// outstanding; it gets one request through per ping the server sent, no more.
//
// Both tables are bounded: the oldest entry gives way. Entries expire when they are next
// looked at, so nothing runs on a timer. All times are monotonic milliseconds.
class ReturnProof {
  public:
    // How long an answered ping proves an address.
    static constexpr qint64 kProvenForMs = qint64{5} * 60 * 1000;
    // How long a ping waits for its "ready"; a request of the address after that sends a new
    // ping.
    static constexpr qint64 kPingAnsweredWithinMs = 3000;
    static constexpr std::size_t kMaxProven = 4096;
    static constexpr std::size_t kMaxWaiting = 256;

    // A request kept until its sender answers the ping.
    struct WaitingRequest {
        QString text;
        QString localIp;  // where it arrived: the answers leave from there
    };

    enum class Verdict {
        Serve,        // the address is proven: serve the request now
        PingAndWait,  // the request waits; send the address "ping"
        Wait,         // the request waits; a ping to the address is outstanding already
    };

    // Decides on `request` from `address`. Unless the address is proven, the request waits in
    // place of the one that waited for it before.
    Verdict admit(const QString& address, const WaitingRequest& request, qint64 nowMs);

    // A "ready" from `address`: when a ping to it is outstanding, the address is proven from
    // now on and its waiting request is returned, to be served now.
    std::optional<WaitingRequest> answered(const QString& address, qint64 nowMs);

    bool isProven(const QString& address, qint64 nowMs) const;
    std::size_t waitingCount() const { return waiting_.size(); }
    // Requests dropped unserved: their ping went unanswered, or a newer request took their
    // place.
    quint64 requestsDropped() const { return requestsDropped_; }

  private:
    struct Waiting {
        WaitingRequest request;
        qint64 pingSentMs;
    };
    void forgetExpired(qint64 nowMs);

    std::map<QString, qint64> provenSinceMs_;
    std::map<QString, Waiting> waiting_;
    quint64 requestsDropped_ = 0;
};

}  // namespace kestro

/*
 * Holds a request back until its sender has answered a ping. admit() lets a proven address through
 * or stores the request; answered() turns a timely answer into a proof and hands the stored
 * request back. The caller sends the pings and supplies the clock.
 */
#include "wire/return_proof.h"

#include <algorithm>

namespace kestro {

namespace {

// The map must not be empty, because callers erase the result; they call this only for a full
// table.
template <typename Map, typename Time>
typename Map::iterator oldest(Map& map, Time timeOf) {
    return std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
        return timeOf(a.second) < timeOf(b.second);
    });
}

}  // namespace

ReturnProof::Verdict ReturnProof::admit(const QString& address, const WaitingRequest& request,
                                        qint64 nowMs) {
    if (isProven(address, nowMs))
        return Verdict::Serve;
    provenSinceMs_.erase(address);

    if (const auto it = waiting_.find(address); it != waiting_.end()) {
        ++requestsDropped_;
        it->second.request = request;
        // A newer request does not extend the wait: with a ping sent at 1000, a request at 3999
        // still waits on it, and one at 4000 asks for a new ping.
        if (nowMs - it->second.pingSentMs < kPingAnsweredWithinMs)
            return Verdict::Wait;
        it->second.pingSentMs = nowMs;
        return Verdict::PingAndWait;
    }
    if (waiting_.size() >= kMaxWaiting)
        forgetExpired(nowMs);
    // Still full means that no waiting ping had expired, so the one sent longest ago gives way.
    if (waiting_.size() >= kMaxWaiting) {
        waiting_.erase(oldest(waiting_, [](const Waiting& w) { return w.pingSentMs; }));
        ++requestsDropped_;
    }
    waiting_.emplace(address, Waiting{request, nowMs});
    return Verdict::PingAndWait;
}

std::optional<ReturnProof::WaitingRequest> ReturnProof::answered(const QString& address,
                                                                 qint64 nowMs) {
    const auto it = waiting_.find(address);
    if (it == waiting_.end())
        return std::nullopt;
    if (nowMs - it->second.pingSentMs >= kPingAnsweredWithinMs) {
        waiting_.erase(it);
        ++requestsDropped_;
        return std::nullopt;
    }
    WaitingRequest request = std::move(it->second.request);
    waiting_.erase(it);
    // An address already in the table only gets a new time, so nothing is evicted for it.
    if (provenSinceMs_.size() >= kMaxProven && !provenSinceMs_.contains(address))
        provenSinceMs_.erase(oldest(provenSinceMs_, [](qint64 sinceMs) { return sinceMs; }));
    provenSinceMs_[address] = nowMs;
    return request;
}

bool ReturnProof::isProven(const QString& address, qint64 nowMs) const {
    const auto it = provenSinceMs_.find(address);
    return it != provenSinceMs_.end() && nowMs - it->second < kProvenForMs;
}

void ReturnProof::forgetExpired(qint64 nowMs) {
    requestsDropped_ += std::erase_if(waiting_, [nowMs](const auto& entry) {
        return nowMs - entry.second.pingSentMs >= kPingAnsweredWithinMs;
    });
}

}  // namespace kestro

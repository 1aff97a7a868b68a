// The connect operation: admission of the dial, the dial, and what its end tells the limits,
// the failure reports and the usage record.
#include "core/wait.h"
#include "dialup/connection_queries.h"
#include "dialup/dial_progress.h"
#include "server/uplink_server.h"

#include <functional>

namespace kestro {

namespace {

constexpr int kPollPauseMs = 100;
constexpr int kFirstLookDelayMs = 500;
constexpr int kSecondLookDelayMs = 1000;
constexpr int kFullPercent = 100;

Refusal dialLimitRefusal(const DialRefusal& limit, const QString& entry) {
    Refusal refusal;
    refusal.entry = entry;
    refusal.waitMs = limit.waitMs;
    refusal.failuresInARow = limit.failuresInARow;
    switch (limit.reason) {
        case DialRefusal::Reason::PerAddress:
            refusal.reason = Refusal::Reason::DialLimitPerAddress;
            break;
        case DialRefusal::Reason::Total:
            refusal.reason = Refusal::Reason::DialLimitTotal;
            break;
        case DialRefusal::Reason::Backoff:
            refusal.reason = Refusal::Reason::Backoff;
            break;
    }
    return refusal;
}

}  // namespace

// One dial being followed: its entry, what it has shown, and the latest state it reported.
struct UplinkServer::Dial {
    Dial(ConnectionBackend& backend, const QString& name) : entry(name), progress(backend, name) {}
    QString entry;
    DialProgress progress;
    quint32 previous = 0;
    qint64 startMs = 0;  // monotonic
    // ConnState::Connected went to the observer: the dial is over, connected.
    bool reportedConnected = false;
};

std::optional<Refusal> UplinkServer::volumeRefusal(const QString& entry) {
    UsageRecorder* record = usageRecorder_.get();
    if (!record || !usageLimitsBlock_)
        return std::nullopt;
    const std::optional<int> percent = record->limitPercent(entry);
    if (!percent || *percent < kFullPercent)
        return std::nullopt;
    Refusal refusal;
    refusal.reason = Refusal::Reason::VolumeUsedUp;
    refusal.entry = entry;
    refusal.usedBytes = record->monthVolume(entry);
    refusal.limitBytes = record->limitOf(entry).value_or(0);
    refusal.nextMonthUtcMs = record->limitMonth(program_.rt.time.utcMs()).second;
    return refusal;
}

// A refused one is no dial: the dial limits do not count it.
std::optional<Refusal> UplinkServer::refusalOf(const QString& entry,
                                               const QString& requesterAddress) {
    if (std::optional<Refusal> byVolume = volumeRefusal(entry))
        return byVolume;
    if (const std::optional<DialRefusal> limit = dialLimiter.refusal(requesterAddress, entry))
        return dialLimitRefusal(*limit, entry);
    return std::nullopt;
}

void UplinkServer::connect(const QString& entry, const QString& requesterAddress,
                           OperationObserver& observer) {
    ConnectionBackend& backend = program_.rt.backend;
    // One dial at a time: a request that arrives during another one's waits is answered as if
    // the entry being dialed were up. No second dial, no second poll loop.
    const auto refuse = [&](const Refusal& refusal) {
        observer.refused(refusal);
        tellListeners(
            [&](ServerListener& listener) { listener.dialEnded(entry, DialOutcome::Refused); });
    };
    if (entryBeingDialed_) {
        refuse({Refusal::Reason::AlreadyActive, *entryBeingDialed_});
        return;
    }
    if (const QString active = getActiveConnection(backend); !active.isEmpty()) {
        refuse({Refusal::Reason::AlreadyActive, active});
        return;
    }
    // Only a dial costs: a request for an unknown entry is answered as always, uncounted.
    const bool known = entryExists(backend, entry);
    if (known) {
        if (const std::optional<Refusal> refusal = refusalOf(entry, requesterAddress)) {
            refuse(*refusal);
            return;
        }
    }
    entryBeingDialed_ = entry;
    dialCancelled_ = false;
    // From now on a connection of the cancelled dial's entry may be this dial's own.
    cancelledDial_.reset();
    ++dialsStarted_;
    struct EndDial {
        UplinkServer& server;
        ~EndDial() {
            server.entryBeingDialed_.reset();
            server.dialProgress_ = nullptr;
            server.dialCancelled_ = false;
        }
    } endDialGuard{*this};
    observer.connecting(entry);
    if (!known) {
        refuse({Refusal::Reason::NoSuchEntry, entry});
        return;
    }
    dialLimiter.noteDial(requesterAddress);
    if (usageRecorder_)
        usageRecorder_->noteDialStarted(entry, requesterAddress);

    Dial dial(backend, entry);
    dial.startMs = program_.rt.time.monotonicMs();
    dialProgress_ = &dial.progress;
    followDial(dial, observer);
    endDial(dial, observer);
}

// States up to the first Connected; nothing after it. A cancelled dial never reports the line
// up: the hang-up that cancelled it was answered first.
void UplinkServer::reportStates(Dial& dial, OperationObserver& observer) {
    dial.progress.takeNews();
    for (const quint32 state : dial.progress.takeStates()) {
        if (state == ConnState::Connected && dialCancelled_)
            continue;
        if (state != dial.previous)
            observer.dialState(state);
        dial.previous = state;
        if (state == ConnState::Connected) {
            dial.reportedConnected = true;
            return;
        }
    }
}

void UplinkServer::followDial(Dial& dial, OperationObserver& observer) {
    Runtime& rt = program_.rt;
    DialProgress& progress = dial.progress;
    // Each wait lasts at most as long as it always did, and ends as soon as the service tells of
    // news; a service that tells nothing is looked at when the wait is over.
    // A hang-up during the dial ends it at the event pass that served the hang-up.
    const auto waitForNews = [&](int ms, const std::function<bool()>& enough) {
        waitUntil(rt.time, ms, [&] { return dialCancelled_ || (progress.hasNews() && enough()); });
        progress.look();
    };
    const auto listedOrFailed = [&progress] {
        return progress.handle() != 0 || progress.failure().has_value();
    };

    dialEntry(rt.backend, dial.entry);
    // The launch of the dialer.
    observer.dialState(ConnState::ConnectDevice);
    waitForNews(kFirstLookDelayMs, listedOrFailed);
    if (!listedOrFailed() && !dialCancelled_)
        waitForNews(kSecondLookDelayMs, listedOrFailed);

    // Reports every state seen, once, and polls about ten times a second; requests arriving
    // meanwhile are served nested in the waits. A dial that reported its line connected, that
    // the service reports as failed, or whose connection went away, ends at once: no request
    // is served inside it after its last report.
    const qint64 start = rt.time.monotonicMs();
    for (;;) {
        reportStates(dial, observer);
        noticeUplinkChanges();
        if (dial.reportedConnected || progress.failure() || progress.connectionGone() ||
            dialCancelled_) {
            break;
        }
        waitForNews(kPollPauseMs, [] { return true; });
        if (rt.time.monotonicMs() - start > kConnectTimeLimitMs)
            break;
    }
}

void UplinkServer::endDial(Dial& dial, OperationObserver& observer) {
    ConnectionBackend& backend = program_.rt.backend;
    const bool cancelled = dialCancelled_;
    const std::optional<QString> failure = dial.progress.failure();
    const bool connected = dial.reportedConnected ||
                           (!cancelled && !failure &&
                            getConnState(backend, dial.progress.handle()) == ConnState::Connected);
    // A line this server brought up is watched for idleness while it stays up.
    if (connected && idleWatch_)
        idleWatch_->watch(dial.progress.handle());
    if (!connected)
        observer.dialFailed(failure.value_or(program_.msg.connectionFailed));
    observer.connectEnded(connected ? ConnectResult::Connected : ConnectResult::Failed);
    tellListeners([&](ServerListener& listener) {
        listener.dialEnded(dial.entry, connected ? DialOutcome::Connected : DialOutcome::Failed);
    });
    noticeUplinkChanges();
    // After the report and the end of the dial: a box on a display handles events while it is
    // open, and a request meanwhile may start a new dial.
    entryBeingDialed_.reset();
    dialProgress_ = nullptr;
    dialCancelled_ = false;
    noteOutcome(dial.entry, connected, cancelled, failure, dial.startMs);
}

// A dial cancelled before its connection was listed may have brought it up since, or may
// still bring it up within the dial's time limit: that connection is hung up.
void UplinkServer::noteOutcome(const QString& entry, bool connected, bool cancelled,
                               const std::optional<QString>& failure, qint64 dialStartMs) {
    if (cancelled && !hangUpCancelledLine(entry) && !failure) {
        const qint64 untilMs = dialStartMs + kConnectTimeLimitMs;
        if (untilMs > program_.rt.time.monotonicMs())
            cancelledDial_ = CancelledDial{entry, untilMs};
    }
    if (connected) {
        dialLimiter.noteConnected(entry);
        failureReports.connected(entry);
    } else if (!cancelled) {
        dialLimiter.noteFailed(entry);
        if (usageRecorder_)
            usageRecorder_->noteDialFailed(entry, failure.value_or(program_.msg.connectionFailed));
    }
    if (failure)
        failureReports.failed(entry, *failure);
}

bool UplinkServer::hangUpCancelledLine(const QString& entry) {
    ConnectionBackend& backend = program_.rt.backend;
    const quint32 late = findConnection(backend, entry);
    if (late == 0)
        return false;
    if (usageRecorder_)
        usageRecorder_->noteHangUp(late, UsageEnding::Request);
    backend.hangUp(late);
    noticeUplinkChanges();
    return true;
}

}  // namespace kestro

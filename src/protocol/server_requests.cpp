#include "protocol/server_requests.h"

#include "core/wait.h"
#include "dialup/connection_queries.h"
#include "dialup/dial_progress.h"
#include "dialup/dialing.h"
#include "dialup/hangup.h"
#include "protocol/message_set.h"
#include "protocol/session.h"
#include "protocol/usage_notices.h"
#include "ui/hangup_dialog.h"

#include <optional>

namespace kestro {

namespace {

constexpr int kPollPauseMs = 100;
constexpr int kFirstLookDelayMs = 500;
constexpr int kSecondLookDelayMs = 1000;
constexpr double kMidnightWindow = 2.0;
constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kMsPerMinute = 60000;

// The wait of a refused dial, rounded up: seconds under a minute, else minutes.
QString waitText(const Catalogue& msg, qint64 waitMs) {
    if (waitMs < kMsPerMinute)
        return msg.waitSeconds.arg((waitMs + kMsPerSecond - 1) / kMsPerSecond);
    return msg.waitMinutes.arg((waitMs + kMsPerMinute - 1) / kMsPerMinute);
}

// The payload of the "message:" that answers a refused dial.
QString refusalText(const Catalogue& msg, const DialRefusal& refusal, const QString& address,
                    const QString& entry) {
    const QString wait = waitText(msg, refusal.waitMs);
    switch (refusal.reason) {
        case DialRefusal::Reason::PerAddress:
            return msg.dialRefusedPrefix + msg.tooManyDialsFromAddress.arg(address, wait);
        case DialRefusal::Reason::Total:
            return msg.dialRefusedPrefix + msg.tooManyDials.arg(wait);
        case DialRefusal::Reason::Backoff:
            return msg.dialRefusedPrefix +
                   msg.entryBackingOff.arg(entry, QString::number(refusal.failuresInARow), wait);
    }
    return msg.dialRefusedPrefix + msg.tooManyDials.arg(wait);
}

// Answers a dial of `entry` whose monthly volume is used up while the limits block; false when
// it may go on. A refused one is no dial: the dial limits do not count it.
bool refusedByVolume(Session& session, const Requester& requester, const QString& entry) {
    const std::optional<QString> refusal = volumeRefusal(session, entry);
    if (!refusal)
        return false;
    requester.send(kMessagePrefix + *refusal);
    return true;
}

// Answers a dial of `entry` that its used-up monthly volume, the dial limits or the backoff
// refuse; false when it may start.
bool refusedByLimits(Session& session, const Requester& requester, const QString& entry) {
    if (refusedByVolume(session, requester, entry))
        return true;
    const std::optional<DialRefusal> refusal = session.dialLimiter.refusal(requester.ip, entry);
    if (!refusal)
        return false;
    requester.send(kMessagePrefix +
                   refusalText(session.program.msg, *refusal, requester.ip, entry));
    return true;
}

// What the end of a dial of `entry` tells the limits and the failure reports. A dial cancelled
// before its connection was listed may have brought it up since: that connection is hung up.
void noteOutcome(Session& session, const QString& entry, bool connected, bool cancelled,
                 const std::optional<QString>& failure) {
    if (cancelled) {
        RemoteAccess& ras = session.program.rt.remoteAccess;
        if (const quint32 late = findConnection(ras, entry)) {
            if (session.usageRecorder)
                session.usageRecorder->noteHangUp(late, UsageEnding::Request);
            ras.hangUp(late);
            session.noticeUplinkChanges();
        }
    }
    if (connected) {
        session.dialLimiter.noteConnected(entry);
        session.failureReports.connected(entry);
    } else if (!cancelled) {
        session.dialLimiter.noteFailed(entry);
        if (session.usageRecorder)
            session.usageRecorder->noteDialFailed(
                entry, failure.value_or(session.program.msg.connectionFailed));
    }
    if (failure)
        session.failureReports.failed(entry, *failure);
}

// The line-activity check, the local user's consent in the hang-up dialog and the hang-up of
// the first active connection, as one hang-up at a time (Program::disconnectInProgress, which
// the caller has found clear). The usage record learns `ending` just before the hang-up. True
// when the connection was hung up or none was left; false when the line was busy or the user
// refused.
bool hangUpWithConsent(Session& session, UsageEnding ending) {
    Program& program = session.program;
    Runtime& rt = program.rt;
    program.disconnectInProgress = true;
    struct ClearFlag {
        bool& flag;
        ~ClearFlag() { flag = false; }
    } clearFlag{program.disconnectInProgress};
    return doDisconnect(rt.time, rt.remoteAccess, rt.statistics, program.trafficBaseline,
                        [&session, ending] {
                            Program& asked = session.program;
                            HangupDialog dialog(asked.rt, asked.isEnglish);
                            dialog.showModal();
                            if (!dialog.ok())
                                return false;
                            if (session.usageRecorder) {
                                if (const auto first = firstActiveConnection(asked.rt.remoteAccess))
                                    session.usageRecorder->noteHangUp(first->handle, ending);
                            }
                            return true;
                        });
}

// A line this server brought up is watched for idleness while it stays up, when the idle
// hang-up is on.
void watchForIdleness(Session& session, quint32 handle) {
    if (session.idleWatch)
        session.idleWatch->watch(handle);
}

// The watched connection has been idle for the idle time: the watchers are told, then it goes
// the way of a disconnect request, without a requester to answer. A hang-up or dial in progress
// comes first; the offer waits for the next sample after it. A denial (or a busy line) leaves
// the connection up for another idle time from then on.
void offerIdleHangUp(Session& session) {
    Program& program = session.program;
    IdleWatch& watch = *session.idleWatch;
    if (program.disconnectInProgress || session.entryBeingDialed)
        return;
    // The dialog hangs up the first active connection; the offer is only for the watched one.
    const std::optional<ActiveConnection> first = firstActiveConnection(program.rt.remoteAccess);
    if (!first || first->handle != watch.handle())
        return;
    session.tellWatchers(kIdlingPrefix + QString::number(HangupDialog::kCountdownSeconds) + u':' +
                         QString::number(watch.minutes()));
    const bool done = hangUpWithConsent(session, UsageEnding::Idle);
    session.noticeUplinkChanges();
    if (done)
        watch.end();
    else
        watch.restartQuiet();
}

}  // namespace

void Requester::send(const QString& text) const {
    session.reply(ip, text, localIp);
}

void serveConnect(Session& session, const Requester& requester, const QString& text) {
    Program& program = session.program;
    Runtime& rt = program.rt;
    RemoteAccess& ras = rt.remoteAccess;
    const Catalogue& msg = program.msg;

    const auto answerAlreadyActive = [&](const QString& name) {
        requester.send(kMessagePrefix + '\'' + name + QStringLiteral("' ") +
                       msg.alreadyActiveSuffix);
    };
    // One dial at a time: a request that arrives during another one's waits is answered as if
    // the entry being dialed were up. No second dial, no second poll loop.
    if (session.entryBeingDialed) {
        answerAlreadyActive(*session.entryBeingDialed);
        return;
    }
    const QString active = getActiveConnection(ras);
    if (!active.isEmpty()) {
        answerAlreadyActive(active);
        return;
    }

    const QString entry = payloadFrom(text, 9);
    // Only a dial costs: a request for an unknown entry is answered as always, uncounted.
    const bool known = entryExists(ras, entry);
    if (known && refusedByLimits(session, requester, entry))
        return;
    session.entryBeingDialed = entry;
    session.dialCancelled = false;
    ++session.dialsStarted;
    struct EndDial {
        std::optional<QString>& dialing;
        bool& cancelled;
        ~EndDial() {
            dialing.reset();
            cancelled = false;
        }
    } endDial{session.entryBeingDialed, session.dialCancelled};
    requester.send(kMessagePrefix + msg.connectingWith + '\'' + entry + '\'');
    if (!known) {
        requester.send(kStatusPrefix + msg.noSuchConnection);
        return;
    }
    session.dialLimiter.noteDial(requester.ip);
    noteDialStarted(session, entry, requester.ip);

    DialProgress progress(ras, entry);
    session.dialProgress = &progress;
    struct EndProgress {
        DialProgress*& followed;
        ~EndProgress() { followed = nullptr; }
    } endProgress{session.dialProgress};
    // Each wait lasts at most as long as it always did, and ends as soon as the service tells of
    // news; a service that tells nothing is looked at when the wait is over.
    // A hang-up during the dial ends it at the event pass that served the hang-up.
    const auto waitForNews = [&](int ms, const std::function<bool()>& enough) {
        waitUntil(rt.time, ms,
                  [&] { return session.dialCancelled || (progress.hasNews() && enough()); });
        progress.look();
    };
    const auto listedOrFailed = [&progress] {
        return progress.handle() != 0 || progress.failure().has_value();
    };

    dialEntry(rt.version, rt.launcher, entry);
    requester.send(kStatusPrefix + QStringLiteral("2"));
    waitForNews(kFirstLookDelayMs, listedOrFailed);
    if (!listedOrFailed() && !session.dialCancelled)
        waitForNews(kSecondLookDelayMs, listedOrFailed);

    // Reports every state seen, once, and polls about ten times a second; requests arriving
    // meanwhile are served nested in the waits. A dial that the service reports as failed, or
    // whose connection went away, ends at once.
    const double start = rt.time.clockSeconds();
    quint32 previous = 0;
    for (;;) {
        progress.takeNews();
        for (const quint32 state : progress.takeStates()) {
            if (state != previous)
                requester.send(kStatusPrefix + QString::number(state));
            previous = state;
        }
        session.noticeUplinkChanges();
        if (progress.failure() || progress.connectionGone() || session.dialCancelled)
            break;
        waitForNews(kPollPauseMs, [] { return true; });
        const double now = rt.time.clockSeconds();
        // The clock restarts at midnight; a request that runs past it ends there.
        if (previous == ConnState::Connected || now > start + kConnectTimeLimit ||
            now < kMidnightWindow || now < start) {
            break;
        }
    }

    const bool cancelled = session.dialCancelled;
    const std::optional<QString> failure = progress.failure();
    const bool connected =
        !cancelled && !failure && getConnState(ras, progress.handle()) == ConnState::Connected;
    if (connected)
        watchForIdleness(session, progress.handle());
    if (!connected)
        requester.send(kStatusPrefix + msg.connectionFailed);
    session.noticeUplinkChanges();
    // After the reply and the end of the dial: a box on a display handles events while it is
    // open, and a request meanwhile may start a new dial.
    session.entryBeingDialed.reset();
    session.dialProgress = nullptr;
    session.dialCancelled = false;
    noteOutcome(session, entry, connected, cancelled, failure);
}

void serveDisconnect(Session& session, const Requester& requester) {
    Program& program = session.program;
    Runtime& rt = program.rt;
    const Catalogue& msg = program.msg;

    // One hang-up at a time: a second request during the check or the dialog is refused.
    if (program.disconnectInProgress) {
        requester.send(kStatusPrefix + msg.disconnectDenied);
        return;
    }
    // The dial being served when the request came, if any: a hang-up ends it.
    const std::optional<quint64> dial =
        session.dialProgress ? std::optional<quint64>(session.dialsStarted) : std::nullopt;
    const auto endDial = [&session, dial] {
        if (dial && session.dialProgress && session.dialsStarted == *dial)
            session.dialCancelled = true;
    };
    if (getActiveConnection(rt.remoteAccess).isEmpty()) {
        if (dial) {
            // Nothing listed yet, but a dial is under way: it is cancelled, and the line is down
            // as asked. The dial's requester gets its failure result.
            endDial();
            requester.send(kStatusPrefix + msg.disconnected);
            return;
        }
        requester.send(kStatusPrefix + msg.noActiveConnection);
        return;
    }

    const bool done = hangUpWithConsent(session, UsageEnding::Request);
    if (done)
        endDial();
    requester.send(kStatusPrefix + (done ? msg.disconnected : msg.disconnectDenied));
    session.noticeUplinkChanges();
}

void enableIdleHangUp(Session& session, int minutes) {
    if (minutes <= 0) {
        session.idleWatch.reset();
        return;
    }
    RemoteAccess& ras = session.program.rt.remoteAccess;
    session.idleWatch = std::make_unique<IdleWatch>(session.program.rt.time, ras, minutes);
    session.idleWatch->onIdle = [&session] { offerIdleHangUp(session); };
}

}  // namespace kestro

#include "protocol/server_requests.h"

#include "core/wait.h"
#include "dialup/connection_queries.h"
#include "dialup/dial_progress.h"
#include "dialup/dialing.h"
#include "dialup/hangup.h"
#include "protocol/message_set.h"
#include "protocol/session.h"
#include "ui/hangup_dialog.h"

#include <optional>

namespace kestro {

namespace {

constexpr int kPollPauseMs = 100;
constexpr int kFirstLookDelayMs = 500;
constexpr int kSecondLookDelayMs = 1000;
constexpr double kMidnightWindow = 2.0;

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
        requester.send(kMessagePrefix + '\'' + name + QStringLiteral("' ") + msg.msgAlreadyActive);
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
    session.entryBeingDialed = entry;
    struct EndDial {
        std::optional<QString>& dialing;
        ~EndDial() { dialing.reset(); }
    } endDial{session.entryBeingDialed};
    requester.send(kMessagePrefix + msg.msgConnectingWith + '\'' + entry + '\'');
    if (!entryExists(ras, entry)) {
        requester.send(kStatusPrefix + msg.msgNoSuchConnection);
        return;
    }

    DialProgress progress(ras, entry);
    session.dialProgress = &progress;
    struct EndProgress {
        DialProgress*& followed;
        ~EndProgress() { followed = nullptr; }
    } endProgress{session.dialProgress};
    // Each wait lasts at most as long as it always did, and ends as soon as the service tells of
    // news; a service that tells nothing is looked at when the wait is over.
    const auto waitForNews = [&rt, &progress](int ms, const std::function<bool()>& enough) {
        waitUntil(rt.time, ms, [&] { return progress.hasNews() && enough(); });
        progress.look();
    };
    const auto listedOrFailed = [&progress] {
        return progress.handle() != 0 || progress.failure().has_value();
    };

    dialEntry(rt.version, rt.launcher, entry);
    requester.send(kStatusPrefix + QStringLiteral("2"));
    waitForNews(kFirstLookDelayMs, listedOrFailed);
    if (!listedOrFailed())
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
        if (progress.failure() || progress.connectionGone())
            break;
        waitForNews(kPollPauseMs, [] { return true; });
        const double now = rt.time.clockSeconds();
        // The clock restarts at midnight; a request that runs past it ends there.
        if (previous == ConnState::Connected || now > start + kConnectTimeLimit ||
            now < kMidnightWindow || now < start) {
            break;
        }
    }

    const std::optional<QString> failure = progress.failure();
    if (failure || getConnState(ras, progress.handle()) != ConnState::Connected) {
        requester.send(kStatusPrefix + msg.msgConnectionFailed);
    }
    session.noticeUplinkChanges();
    // After the reply and the end of the dial: a box on a display handles events while it is
    // open, and a request meanwhile may start a new dial.
    session.entryBeingDialed.reset();
    if (failure)
        rt.messageBox.show(msg.txtDialFailed.arg(entry, *failure), MessageIcon::Exclamation);
}

void serveDisconnect(Session& session, const Requester& requester) {
    Program& program = session.program;
    Runtime& rt = program.rt;
    const Catalogue& msg = program.msg;

    // One hang-up at a time: a second request during the check or the dialog is refused.
    if (program.disconnectInProgress) {
        requester.send(kStatusPrefix + msg.msgDisconnectDenied);
        return;
    }
    if (getActiveConnection(rt.remoteAccess).isEmpty()) {
        requester.send(kStatusPrefix + msg.msgNoActiveConnection);
        return;
    }

    program.disconnectInProgress = true;
    struct ClearFlag {
        bool& flag;
        ~ClearFlag() { flag = false; }
    } clearFlag{program.disconnectInProgress};

    const bool done =
        doDisconnect(rt.time, rt.remoteAccess, rt.statistics, program.trafficBaseline, [&program] {
            HangupDialog dialog(program.rt, program.isEnglish);
            dialog.showModal();
            return dialog.ok();
        });
    requester.send(kStatusPrefix + (done ? msg.msgDisconnected : msg.msgDisconnectDenied));
    session.noticeUplinkChanges();
}

}  // namespace kestro

// The disconnect operation and the idle hang-up: the line-activity check, the local user's
// consent and the hang-up.
#include "dialup/connection_queries.h"
#include "dialup/hangup.h"
#include "server/uplink_server.h"
#include "ui/hangup_dialog.h"

namespace kestro {

// One hang-up at a time (disconnectInProgress_, which the caller has found clear). The usage
// record learns `ending` just before the hang-up. True when the connection was hung up or none
// was left; false when the line was busy or the user refused. `askedUser` tells the two apart.
bool UplinkServer::hangUpWithConsent(UsageEnding ending, OperationObserver& observer,
                                     bool& askedUser) {
    Runtime& rt = program_.rt;
    disconnectInProgress_ = true;
    struct ClearFlag {
        bool& flag;
        ~ClearFlag() { flag = false; }
    } clearFlag{disconnectInProgress_};
    return doDisconnect(rt.time, lineMeter, [&] {
        askedUser = true;
        observer.askingUser(HangupDialog::kCountdownSeconds);
        HangupDialog dialog(program_.rt, program_.isEnglish);
        dialog.showModal();
        observer.userAnswered(dialog.ok());
        if (!dialog.ok())
            return false;
        if (usageRecorder_) {
            if (const auto first = firstActiveConnection(program_.rt.backend))
                usageRecorder_->noteHangUp(first->handle, ending);
        }
        return true;
    });
}

void UplinkServer::disconnect(OperationObserver& observer) {
    // One hang-up at a time: a second request during the check or the dialog is refused.
    if (disconnectInProgress_) {
        observer.disconnectEnded(HangUpResult::AnotherInProgress);
        return;
    }
    // The dial being served when the request came, if any: a hang-up ends it.
    const std::optional<quint64> dial =
        dialProgress_ ? std::optional<quint64>(dialsStarted_) : std::nullopt;
    const auto endDialNow = [this, dial] {
        if (dial && dialProgress_ && dialsStarted_ == *dial)
            dialCancelled_ = true;
    };
    if (getActiveConnection(program_.rt.backend).isEmpty()) {
        // Nothing listed yet, but a dial is under way: it is cancelled, and the line is down as
        // asked. The dial's requester gets its failure result.
        if (dial)
            endDialNow();
        observer.disconnectEnded(dial ? HangUpResult::Disconnected
                                      : HangUpResult::NoActiveConnection);
        return;
    }

    bool askedUser = false;
    const bool done = hangUpWithConsent(UsageEnding::Request, observer, askedUser);
    if (done) {
        endDialNow();
        observer.disconnectEnded(HangUpResult::Disconnected);
    } else {
        observer.disconnectEnded(askedUser ? HangUpResult::UserRefused : HangUpResult::LineBusy);
    }
    noticeUplinkChanges();
}

// The watched connection has been idle for the idle time: the listeners are told, then it goes
// the way of a disconnect, without a requester to answer. A hang-up or dial in progress comes
// first; the offer waits for the next sample after it. A denial (or a busy line) leaves the
// connection up for another idle time from then on.
void UplinkServer::offerIdleHangUp() {
    IdleWatch& watch = *idleWatch_;
    if (disconnectInProgress_ || entryBeingDialed_)
        return;
    // The dialog hangs up the first active connection; the offer is only for the watched one.
    const std::optional<ActiveConnection> first = firstActiveConnection(program_.rt.backend);
    if (!first || first->handle != watch.handle())
        return;
    const int minutes = watch.minutes();
    tellListeners([minutes](ServerListener& listener) {
        listener.idleHangUpOffered(HangupDialog::kCountdownSeconds, minutes);
    });
    OperationObserver nobody;
    bool askedUser = false;
    const bool done = hangUpWithConsent(UsageEnding::Idle, nobody, askedUser);
    noticeUplinkChanges();
    if (done)
        watch.end();
    else
        watch.restartQuiet();
}

}  // namespace kestro

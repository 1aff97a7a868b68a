#pragma once

#include "core/program.h"
#include "dialup/dial_limits.h"
#include "dialup/failure_reports.h"
#include "dialup/idle_watch.h"
#include "dialup/line_meter.h"
#include "server/operation_observer.h"
#include "usage/usage_recorder.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace kestro {

class DialProgress;

// Longest a connect operation follows its dial before it reports failure, in milliseconds of
// the monotonic clock.
constexpr qint64 kConnectTimeLimitMs = 60000;

// The first active connection: its state (ConnState) and entry.
struct UplinkState {
    quint32 state = 0;
    QString entry;
};

// The server's operations and state, apart from any front: it dials and hangs up for
// requesters, keeps the dial limits, the failure reports, the usage record and the idle watch,
// and tells its listeners of every change. It speaks in values and observer calls; a front
// (the datagram wire, or any other) turns its requests into operations and the reports into
// its own messages.
//
// Operations run on the event thread and wait cooperatively: another operation may be served
// nested inside their waits. One dial and one hang-up run at a time; a second is refused.
class UplinkServer {
  public:
    explicit UplinkServer(Program& program);
    ~UplinkServer();
    UplinkServer(const UplinkServer&) = delete;
    UplinkServer& operator=(const UplinkServer&) = delete;

    // Dials `entry` for the requester at `requesterAddress` and reports each state of the line
    // until it is connected or kConnectTimeLimitMs has passed, or why it does not dial.
    void connect(const QString& entry, const QString& requesterAddress,
                 OperationObserver& observer);
    // Hangs up the active connection after the line-activity check and the local user's
    // consent; a dial under way whose line is not listed yet is cancelled at once.
    void disconnect(OperationObserver& observer);

    // The phonebook's entry names, in phonebook order.
    QStringList entries() const;
    // The first active connection; nullopt when none is active.
    std::optional<UplinkState> uplink() const;
    // The usage of the first active connection while it is connected; nullopt otherwise or
    // without a usage record.
    std::optional<UsageNow> usage() const;

    // `listener` hears of every change from now on, until unsubscribe(); it must unsubscribe
    // before it is destroyed.
    void subscribe(ServerListener& listener);
    void unsubscribe(ServerListener& listener);
    // Tells the listeners that the uplink may have changed.
    void noticeUplinkChanges();

    // Makes `recorder` the usage record: a limit reached is shown to the local user and told to
    // the listeners, each reading to the listeners, and the store's first failure is shown.
    // `block`: a dial of an entry whose monthly volume is used up is refused.
    void attachUsageRecorder(std::unique_ptr<UsageRecorder> recorder, bool block);
    UsageRecorder* usageRecorder() { return usageRecorder_.get(); }

    // Turns the idle hang-up on for `minutes` (0: off): a connection that a connect operation
    // brought up and that has been idle that long (every half-second sample below the
    // line-activity threshold) is offered for hang-up. The listeners hear the offer first;
    // then the line check and the hang-up dialog run as for a disconnect. A denied offer comes
    // again after another `minutes` at the earliest.
    void enableIdleHangUp(int minutes);
    IdleWatch* idleWatch() { return idleWatch_.get(); }

    // The dial limits and backoff (the start-up sets them).
    DialLimiter dialLimiter;
    // Reports of failed dials to the local user, repeats counted.
    FailureReports failureReports;
    // The one reading of line activity, which the usage record, the idle hang-up and the
    // hang-up check share.
    LineMeter lineMeter;

    // The entry of the dial being served, if any.
    const std::optional<QString>& entryBeingDialed() const { return entryBeingDialed_; }
    // The dials started so far.
    quint64 dialsStarted() const { return dialsStarted_; }
    // A hang-up is being checked or asked for.
    bool disconnectInProgress() const { return disconnectInProgress_; }

  private:
    struct Dial;
    // The service announced a change: the dial being served, the usage record and the
    // listeners look at it now.
    void onConnectionsChanged();
    std::optional<Refusal> refusalOf(const QString& entry, const QString& requesterAddress);
    std::optional<Refusal> volumeRefusal(const QString& entry);
    void followDial(Dial& dial, OperationObserver& observer);
    void reportStates(Dial& dial, OperationObserver& observer);
    void endDial(Dial& dial, OperationObserver& observer);
    void noteOutcome(const QString& entry, bool connected, bool cancelled,
                     const std::optional<QString>& failure, qint64 dialStartMs);
    // Hangs up the connection of the cancelled dial's entry, when there is one; true then.
    bool hangUpCancelledLine(const QString& entry);
    bool hangUpWithConsent(UsageEnding ending, OperationObserver& observer, bool& askedUser);
    void offerIdleHangUp();
    // Calls `call` with each listener subscribed now that is still subscribed when its turn
    // comes (a listener may unsubscribe another one).
    template <typename Call>
    void tellListeners(const Call& call) {
        const std::vector<ServerListener*> now = listeners_;
        for (ServerListener* listener : now) {
            if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end())
                call(*listener);
        }
    }

    Program& program_;
    std::vector<ServerListener*> listeners_;
    std::unique_ptr<UsageRecorder> usageRecorder_;
    bool usageLimitsBlock_ = true;
    std::unique_ptr<IdleWatch> idleWatch_;

    // One of each at a time, however many requests arrive nested in the waits: the entry of
    // the dial being served,
    std::optional<QString> entryBeingDialed_;
    // what that dial has shown so far, through which each change that the service announces is
    // looked at,
    DialProgress* dialProgress_ = nullptr;
    // a hang-up during that dial: the dial ends at its next event pass, as failed,
    bool dialCancelled_ = false;
    // the dials served so far, which tells one dial from the next,
    quint64 dialsStarted_ = 0;
    // and the hang-up being checked or asked for.
    bool disconnectInProgress_ = false;

    // A dial cancelled before its connection was listed: the dialer it launched may still
    // bring the connection up. Until the dial's time limit has passed (or another dial
    // begins), a connection of that entry is hung up as soon as the service tells of it.
    struct CancelledDial {
        QString entry;
        qint64 untilMs = 0;  // monotonic: the end of the dial's time limit
    };
    std::optional<CancelledDial> cancelledDial_;
};

}  // namespace kestro

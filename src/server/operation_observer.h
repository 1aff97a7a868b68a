#pragma once

#include <QString>

namespace kestro {

// Why the server does not dial, as a value; each front words it in its own way.
struct Refusal {
    enum class Reason {
        AlreadyActive,        // `entry` is up, or being dialed for someone
        NoSuchEntry,          // the phonebook has no `entry`
        VolumeUsedUp,         // `entry`'s monthly volume is used up and the limits block
        DialLimitPerAddress,  // the requester's address has started its dials of the window
        DialLimitTotal,       // all addresses together have started theirs
        Backoff,              // `entry` failed `failuresInARow` times in a row
    };
    Reason reason = Reason::NoSuchEntry;
    QString entry;
    // DialLimit…, Backoff: until a dial would be allowed, in milliseconds, at least 1.
    qint64 waitMs = 0;
    int failuresInARow = 0;
    // VolumeUsedUp: the entry's bytes of this limit month, its limit, and when the next limit
    // month begins (UTC milliseconds since the epoch).
    quint64 usedBytes = 0;
    quint64 limitBytes = 0;
    qint64 nextMonthUtcMs = 0;
};

// How a connect operation ended once it dialed.
enum class ConnectResult { Connected, Failed };

// How a disconnect operation ended.
enum class HangUpResult {
    Disconnected,        // hung up, or the dial under way was cancelled before its line was up
    LineBusy,            // the line carried traffic during the activity check
    UserRefused,         // the local user denied the hang-up
    NoActiveConnection,  // nothing was up and nothing was being dialed
    AnotherInProgress,   // another hang-up was being checked or asked for
};

// What one operation of the server reports while it runs, in the order it happens. Every call
// is made on the event thread, possibly nested inside another operation's waits; an observer
// lives at least as long as the operation it watches.
//
// A connect reports connecting() (unless refused at once), then either refused() or each
// dialState() and one connectEnded(). Once a dial has reported ConnState::Connected it is over:
// connectEnded(Connected) follows at once and nothing more is reported for it. A disconnect
// reports askingUser() and userAnswered() when the local user is asked, then disconnectEnded().
class OperationObserver {
  public:
    virtual ~OperationObserver() = default;
    virtual void connecting(const QString& entry) { static_cast<void>(entry); }
    virtual void refused(const Refusal& refusal) { static_cast<void>(refusal); }
    // A state of the line being dialed (ConnState); 2 when the dialer has been launched.
    virtual void dialState(quint32 state) { static_cast<void>(state); }
    virtual void connectEnded(ConnectResult result) { static_cast<void>(result); }
    // Before connectEnded(Failed): why, in the words of the connection service, or the
    // catalogue's "connection failed" when it gave none.
    virtual void dialFailed(const QString& reason) { static_cast<void>(reason); }
    // The line was quiet; the local user is asked, with a countdown of this many seconds whose
    // end counts as consent.
    virtual void askingUser(int countdownSeconds) { static_cast<void>(countdownSeconds); }
    virtual void userAnswered(bool hangUp) { static_cast<void>(hangUp); }
    virtual void disconnectEnded(HangUpResult result) { static_cast<void>(result); }
};

// How one connect request ended, for the listeners' counts.
enum class DialOutcome { Connected, Failed, Refused };

// What a front that shows the server's state to others hears of (UplinkServer::subscribe).
// Values are read back through UplinkServer::uplink() and usage().
class ServerListener {
  public:
    virtual ~ServerListener() = default;
    // The uplink may look different now: a dial, a hang-up or the service announced a change.
    virtual void uplinkMayHaveChanged() {}
    // A connect request for `entry` ended (any front's): connected, failed, or refused
    // without a dial. `entry` is as requested: it may name no phonebook entry.
    virtual void dialEnded(const QString& entry, DialOutcome outcome) {
        static_cast<void>(entry);
        static_cast<void>(outcome);
    }
    // The usage of the connected line was read anew.
    virtual void usageChanged() {}
    // `entry` has used `percent` (80 or 100) of its monthly limit; once per threshold and month.
    virtual void limitReached(const QString& entry, int percent) {
        static_cast<void>(entry);
        static_cast<void>(percent);
    }
    // The idle line is offered for hang-up: it goes in `countdownSeconds` unless the local user
    // refuses, because it was idle for `minutes`.
    virtual void idleHangUpOffered(int countdownSeconds, int minutes) {
        static_cast<void>(countdownSeconds);
        static_cast<void>(minutes);
    }
};

}  // namespace kestro

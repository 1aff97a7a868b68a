#pragma once

#include "platform/time_service.h"
#include "ui/watch_view.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kestro {

class ClientSession;

// A "quotas:" notice: `entry` has used `percent` (80 or 100) of its monthly limit.
struct QuotaReport {
    int percent = 0;
    QString entry;
    bool operator==(const QuotaReport&) const = default;
};

// An "idling:" notice: the server hangs up in `seconds`, unless its user refuses, because the
// line has been idle for `minutes`.
struct IdlingReport {
    int seconds = 0;
    int minutes = 0;
    bool operator==(const IdlingReport&) const = default;
};

// Strict readers of whole messages, nullopt for anything malformed. Numbers are decimal digits
// only (no sign or blank) that fit their type:
// "online:" SECONDS ":" SENT ":" RECEIVED ":" MONTH ":" LIMIT, LIMIT empty when none;
// "quotas:" 80|100 ":" ENTRY, ENTRY the rest (it may hold colons), 1 to 256 characters;
// "idling:" SECONDS ":" MINUTES, SECONDS 1 to 3600, MINUTES 1 to 10080.
std::optional<UsageShown> parseOnline(const QString& text);
std::optional<QuotaReport> parseQuotas(const QString& text);
std::optional<IdlingReport> parseIdling(const QString& text);

// The headless client's lines for them, with exact numbers for scripts, e.g.
// "online: 3600 s, sent 1200 B, received 56000 B, month 1048576 B of 10737418240 B",
// "quotas: 80 % of the monthly volume of Office",
// "idling: hanging up in 5 s, idle for 30 min". The trace escapes control characters.
QString onlineLine(const UsageShown& usage);
QString quotasLine(const QuotaReport& quota);
QString idlingLine(const IdlingReport& idling);

// The client of watch mode (kestro /ADDR /watch), after the handshake: asks for a token
// ("verify:"), then with it ("bearer:" + token + ":" + request) subscribes with "watch", asks
// for the phonebook with "list", renews every 30 seconds, and shows each
// reported state: with a display in a WatchView, without one as a trace line
// "uplink: <code> <entry>" or "uplink: none", and the active connection's usage, the limits
// reached and the idle hang-ups announced (online:, quotas:, idling:), one line per change. Connect
// and disconnect from the menu run the connect and disconnect clients' exchanges in this process,
// in the same status window; when that window is closed (by its user or by itself after a result) a
// fresh hidden one takes its place, with a fresh endpoint, and the subscription is renewed at once.
// The program ends by stop(), which says "unwatch" first. A request whose token the server no
// longer takes is answered with a fresh "cookie:"; the client takes that token and repeats every
// request still unanswered.
class WatchClient {
  public:
    // `host`: the server as the user gave it, which the status window shows; a fresh window's
    // endpoint sends to the session's serverIp.
    WatchClient(ClientSession& session, QString host);
    ~WatchClient();
    WatchClient(const WatchClient&) = delete;
    WatchClient& operator=(const WatchClient&) = delete;

    // Asks for a token, to send "watch" and "list" with it, and starts the renewals.
    void start();
    // True once the server has answered "watch" with a state.
    bool answered() const { return answered_; }
    // Gives the client its face; it shows what is known so far at once.
    void setView(std::unique_ptr<WatchView> view);

    // A datagram with the head "uplink:", "entries", "entry:", "cookie:", "online:", "quotas:"
    // or "idling:".
    void receive(const QString& text);

    // Says "unwatch" and ends the program through the status window's unload.
    void stop();
    // Says "unwatch" and lets the program end by another way (canclos).
    void leave();
    // Gives up without a word: the server never answered.
    void abandon();

    const Uplink& uplink() const { return uplink_; }
    const QStringList& entries() const { return entries_; }
    // The active connection's usage as reported last; nullopt when none is known.
    const std::optional<UsageShown>& usage() const { return usage_; }
    // Usage and idle notices that did not read as such, dropped unshown.
    quint64 malformedIgnored() const { return malformedIgnored_; }
    // The token the server gave last; empty before the first "cookie:".
    const QString& token() const { return token_; }
    WatchView* view() const { return view_.get(); }

  private:
    void receiveUplink(const QString& rest);
    void receiveCookie(const QString& text);
    void receiveOnline(const QString& text);
    void receiveQuotas(const QString& text);
    void receiveIdling(const QString& text);
    void trace(const QString& line);
    // Sends `request` ("watch", "list", "unwatch") with the token; without one yet, asks for
    // it and sends the request when it comes.
    void request(const QString& request);
    void send(const QString& text);
    void requestConnect(const QString& entry);
    void requestDisconnect();
    void statusWindowUnloaded();

    ClientSession& session_;
    QString host_;
    std::unique_ptr<WatchView> view_;
    std::unique_ptr<TimerHandle> renewal_;
    std::function<void()> endProgram_;  // what the start-up set to run after the last unload
    Uplink uplink_;
    bool answered_ = false;
    bool leaving_ = false;
    QStringList entries_;
    QStringList pending_;  // entry names of a list answer still coming in
    QString token_;
    // "watch" and "list" sent (or waiting for a token) whose answer has not come yet.
    QStringList unanswered_;
    bool tokenAsked_ = false;  // a "verify:" is out since the last renewal
    std::optional<UsageShown> usage_;
    QString lastQuotas_;  // the "quotas:" shown last, whole
    // The "idling:" shown last, whole, and when (monotonic ms): the same offer again within its
    // countdown is not shown twice.
    QString lastIdling_;
    qint64 lastIdlingMs_ = 0;
    quint64 malformedIgnored_ = 0;
};

}  // namespace kestro

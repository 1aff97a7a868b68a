#pragma once

#include "platform/time_service.h"
#include "server/operation_observer.h"
#include "wire/return_token.h"
#include "wire/subscription_table.h"

#include <QString>

#include <deque>
#include <memory>

namespace kestro {

class ServerSession;
class UplinkServer;
struct Requester;

// Milliseconds between two looks at the uplink while anyone watches: a change that happens
// without the server (a dial by a third party, a line that drops) is noticed within a second.
constexpr int kWatchPollMs = 500;
// Most change notices the watchers get in any second. Changes that come faster are held back
// and the latest state goes out as soon as the second allows; a line that flaps cannot make
// the server send more than this to each watcher.
constexpr int kMaxNoticesPerSecond = 10;
constexpr qint64 kNoticeWindowMs = 1000;

// The state message for now: "uplink:" + state code + ":" + entry of the first active
// connection, or "uplink:none" when no connection is active.
QString uplinkMessage(const UplinkServer& server);

// The server's side of watch mode: the tokens that prove a sender receives what it asks for,
// the subscription table, and the notices that go to every watcher when the uplink changes.
// Requests of watch mode are served only with a valid token ("bearer:"); everything sent to a
// sender without one stays within kUnverifiedAnswerFactor times what it sent. It reads the
// uplink and its usage as values of the server's operations and hears of their changes as one
// of its listeners; it polls only while there are subscriptions.
class WatchService : public ServerListener {
  public:
    explicit WatchService(ServerSession& session);
    ~WatchService() override;
    WatchService(const WatchService&) = delete;
    WatchService& operator=(const WatchService&) = delete;

    // "verify:" of `requestBytes` bytes that reached `localIp`: answers from there with
    // "cookie:" + the token of `ip`.
    void verify(const QString& ip, const QString& localIp, qsizetype requestBytes);
    // "bearer:" of `requestBytes` bytes: with the token of the sender, serves "watch", "list"
    // or "unwatch"; with any other token, or none readable, answers with a fresh "cookie:".
    // False when the token is valid but the request is none of those three.
    bool serveBearer(const Requester& requester, const QString& text, qsizetype requestBytes);

    // "watch" of a verified sender: subscribes or renews `ip` and answers it at once with the
    // current state; a new address that finds every place live is refused and gets nothing.
    // Its notices leave from `localIp`, where its latest "watch" arrived.
    void watch(const QString& ip, const QString& localIp);
    // "unwatch": ends the subscription of `ip`. No answer.
    void unwatch(const QString& ip);
    // Looks at the uplink; when it differs from what the watchers were told last, each of them
    // is told once. Called by the poll timer and by the server's own dial and hang-up. While
    // the first connection is connected, its "online:" goes with the notice.
    void noticeChanges();
    // Sends `text` (a notice of the usage record) to every live watcher, within the bound of
    // kMaxNoticesPerSecond: when the second is full it goes out as soon as the second allows
    // (an "online:" still waiting is replaced by a newer one).
    void tellAll(const QString& text);

    // The server's changes, as notices to the watchers: the uplink's state (noticeChanges),
    // "online:", "quotas:" and "idling:" (tellAll).
    void uplinkMayHaveChanged() override { noticeChanges(); }
    void usageChanged() override;
    void limitReached(const QString& entry, int percent) override;
    void idleHangUpOffered(int countdownSeconds, int minutes) override;

    const SubscriptionTable& subscriptions() const { return table_; }
    bool polling() const { return poll_ != nullptr; }

  private:
    void notifyIfChanged(const QString& current);
    void startOrStopPolling();
    // Drops the notices of seconds past; true when another may go out now.
    bool roomForNotice(qint64 nowMs);
    // Arms the timer that sends what was held back once the second has room.
    void holdUntilRoom(qint64 nowMs);
    void sendHeldTexts();
    void sendToWatchers(const QString& text);
    // Sends `text` to a sender that has shown no token, when it weighs no more than
    // kUnverifiedAnswerFactor times the `requestBytes` it answers.
    void answerUnverified(const QString& ip, const QString& localIp, const QString& text,
                          qsizetype requestBytes);

    ServerSession& session_;
    ReturnTokens tokens_;
    SubscriptionTable table_;
    QString lastSent_;  // the state the watchers were told last
    std::unique_ptr<TimerHandle> poll_;
    // When the notices of the last second went out (monotonic ms), oldest first; at most
    // kMaxNoticesPerSecond.
    std::deque<qint64> recentNotices_;
    // Set while a change waits for room in the second; sends the latest state when it fires.
    std::unique_ptr<TimerHandle> heldNotice_;
    // Usage notices waiting for room in the second, oldest first.
    std::deque<QString> heldTexts_;
};

// True when a "connect:" can name `name` exactly: its Latin-1 wire form reads back the same
// and fits in one payload (kMaxPayload characters).
bool isDialableName(const QString& name);

// "list" of a verified sender: one "entry:" + name per phonebook entry that a "connect:" can
// name (isDialableName), in phonebook order and at most 256, then "entries:" + the number of
// entry messages sent.
void serveList(ServerSession& session, const Requester& requester);

}  // namespace kestro

#pragma once

#include "platform/time_service.h"
#include "protocol/subscription_table.h"
#include "ras/remote_access.h"

#include <QString>

#include <memory>

namespace kestro {

class Session;
struct Requester;

// Milliseconds between two looks at the uplink while anyone watches: a change that happens
// without the server (a dial by a third party, a line that drops) is noticed within a second.
constexpr int kWatchPollMs = 500;

// The state message for now: "uplink:" + state code + ":" + entry of the first active
// connection, or "uplink:none" when no connection is active.
QString uplinkMessage(RemoteAccess& ras);

// The server's side of watch mode: the subscription table, and the notices that go to every
// watcher when the uplink changes. It looks through the remote access stand-in, so it works
// the same whatever backend serves; it polls only while there are subscriptions.
class WatchService {
  public:
    explicit WatchService(Session& session);
    ~WatchService();
    WatchService(const WatchService&) = delete;
    WatchService& operator=(const WatchService&) = delete;

    // "watch": subscribes or renews `ip` and answers it at once with the current state. Its
    // notices leave from `localIp`, where its latest "watch" arrived.
    void watch(const QString& ip, const QString& localIp);
    // "unwatch": ends the subscription of `ip`. No answer.
    void unwatch(const QString& ip);
    // Looks at the uplink; when it differs from what the watchers were told last, each of them
    // is told once. Called by the poll timer and by the server's own dial and hang-up.
    void noticeChanges();

    const SubscriptionTable& subscriptions() const { return table_; }
    bool polling() const { return poll_ != nullptr; }

  private:
    void notifyIfChanged(const QString& current);
    void startOrStopPolling();

    Session& session_;
    SubscriptionTable table_;
    QString lastSent_;  // the state the watchers were told last
    std::unique_ptr<TimerHandle> poll_;
};

// "list": one "entry:" + name per phonebook entry, in phonebook order and at most 256, then
// "entries:" + the number of entry messages sent.
void serveList(Session& session, const Requester& requester);

}  // namespace kestro

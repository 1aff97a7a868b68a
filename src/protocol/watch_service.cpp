/*
 * Tells subscribed watchers when the state of the first active connection changes, and answers
 * "list" requests. A timer compares the current state text with the last one sent and passes on
 * only differences. It runs just while the table has subscriptions, so whatever adds or removes
 * one ends by starting or stopping it.
 */
#include "protocol/watch_service.h"

#include "dialup/connection_queries.h"
#include "protocol/message_set.h"
#include "protocol/server_requests.h"
#include "protocol/session.h"

namespace kestro {

QString uplinkMessage(RemoteAccess& ras) {
    const std::optional<ActiveConnection> first = firstActiveConnection(ras);
    if (!first)
        return kUplinkNone;
    return kUplinkPrefix + QString::number(getConnState(ras, first->handle)) + ':' +
           first->entryName;
}

WatchService::WatchService(Session& session)
    : session_(session), table_(kMaxWatchers, kWatchLifetimeMs) {}

WatchService::~WatchService() = default;

void WatchService::watch(const QString& ip, const QString& localIp) {
    TimeService& time = session_.program.rt.time;
    // Expired subscriptions go first, so they neither get the notice below nor hold a place a new
    // address needs.
    table_.expire(time.monotonicMs());
    // Watchers already subscribed hear of a change not yet noticed first, so that the new one
    // is not told the same change twice.
    const QString current = uplinkMessage(session_.program.rt.remoteAccess);
    // The same text serves the notice and the reply. It is remembered even with an empty table, so
    // the next poll does not repeat it to the new watcher.
    notifyIfChanged(current);
    table_.watch(ip, time.monotonicMs(), localIp);
    session_.reply(ip, current, localIp);
    startOrStopPolling();
}

void WatchService::unwatch(const QString& ip) {
    table_.unwatch(ip);
    startOrStopPolling();
}

void WatchService::noticeChanges() {
    table_.expire(session_.program.rt.time.monotonicMs());
    if (!table_.isEmpty())
        notifyIfChanged(uplinkMessage(session_.program.rt.remoteAccess));
    startOrStopPolling();
}

void WatchService::notifyIfChanged(const QString& current) {
    if (current == lastSent_)
        return;
    lastSent_ = current;
    for (const SubscriptionTable::Subscription& watcher : table_.subscriptions())
        session_.reply(watcher.address, current, watcher.localAddress);
}

void WatchService::startOrStopPolling() {
    if (table_.isEmpty()) {
        // Nobody to tell: the next watcher is answered with a fresh look anyway.
        poll_.reset();
        lastSent_.clear();
    } else if (!poll_) {
        // A running timer is left alone; otherwise frequent renewals would keep putting off the
        // next poll.
        poll_ = session_.program.rt.time.startTimer(kWatchPollMs, [this] { noticeChanges(); });
    }
}

void serveList(Session& session, const Requester& requester) {
    const QStringList names =
        phonebookEntryNames(session.program.rt.remoteAccess, kMaxListedEntries);
    for (const QString& name : names)
        requester.send(kEntryPrefix + name);
    // Sent last because it tells the client that the list is complete. It counts the names sent,
    // at most `kMaxListedEntries`, and goes out with 0 for an empty phonebook.
    requester.send(kEntriesPrefix + QString::number(names.size()));
}

}  // namespace kestro

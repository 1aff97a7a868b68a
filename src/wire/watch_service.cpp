/*
 * Serves watchers that subscribe by datagram and tells them of changes on the uplink. Requests
 * enter through verify and serveBearer; changes come from the UplinkServer subscription and from a
 * poll timer kept while the table has entries. State notices and queued texts share one budget of
 * sends per window, recorded in recentNotices_, and what finds no room waits for a single timer.
 * lastSent_ remembers the state last noticed, so that an unchanged one is not sent again.
 */
#include "wire/watch_service.h"

#include "server/uplink_server.h"
#include "wire/message_set.h"
#include "wire/server_requests.h"
#include "wire/server_session.h"
#include "wire/usage_notices.h"

namespace kestro {

QString uplinkMessage(const UplinkServer& server) {
    const std::optional<UplinkState> uplink = server.uplink();
    if (!uplink)
        return kUplinkNone;
    return kUplinkPrefix + QString::number(uplink->state) + ':' + uplink->entry;
}

// The secret is made anew for each service, so tokens issued by an earlier one are not accepted
// here.
WatchService::WatchService(ServerSession& session)
    : session_(session),
      tokens_(ReturnTokens::freshSecret()),
      table_(kMaxWatchers, kWatchLifetimeMs) {
    session_.uplinkServer.subscribe(*this);
}

WatchService::~WatchService() {
    // Pairs with the constructor, so that the server does not report to a destroyed object.
    session_.uplinkServer.unsubscribe(*this);
}

void WatchService::usageChanged() {
    if (const std::optional<QString> online = onlineNotice(session_.uplinkServer))
        tellAll(*online);
}

void WatchService::limitReached(const QString& entry, int percent) {
    tellAll(kQuotasPrefix + QString::number(percent) + u':' + entry);
}

void WatchService::idleHangUpOffered(int countdownSeconds, int minutes) {
    tellAll(kIdlingPrefix + QString::number(countdownSeconds) + u':' + QString::number(minutes));
}

void WatchService::answerUnverified(const QString& ip, const QString& localIp, const QString& text,
                                    qsizetype requestBytes) {
    // Compares bytes as sent: a request of 7 bytes allows an answer of up to 21. A larger answer
    // is dropped without a word.
    if (toWire(text).size() <= kUnverifiedAnswerFactor * requestBytes)
        session_.reply(ip, text, localIp);
}

void WatchService::verify(const QString& ip, const QString& localIp, qsizetype requestBytes) {
    answerUnverified(ip, localIp,
                     kCookiePrefix + tokens_.issue(ip, session_.program.rt.time.monotonicMs()),
                     requestBytes);
}

bool WatchService::serveBearer(const Requester& requester, const QString& text,
                               qsizetype requestBytes) {
    const qint64 nowMs = session_.program.rt.time.monotonicMs();
    const std::optional<BearerRequest> bearer = parseBearer(text);
    if (!bearer || !tokens_.accepts(bearer->token, requester.ip, nowMs)) {
        // Expired, another address's, or garbled: the sender asks again with a fresh one.
        verify(requester.ip, requester.localIp, requestBytes);
        return true;
    }
    if (bearer->request == kWatch) {
        watch(requester.ip, requester.localIp);
    } else if (bearer->request == kList) {
        serveList(session_, requester);
    } else if (bearer->request == kUnwatch) {
        unwatch(requester.ip);
    } else {
        // The dispatcher reports the text as an incorrect command on false; a bad token above
        // returns true and is not reported.
        return false;
    }
    return true;
}

void WatchService::watch(const QString& ip, const QString& localIp) {
    TimeService& time = session_.program.rt.time;
    // Comes first, so that a watcher whose time is over gets no notice below and, if it is the one
    // asking, joins again at the end of the order.
    table_.expire(time.monotonicMs());
    // Watchers already subscribed hear of a change not yet noticed first, so that the new one
    // is not told the same change twice.
    const QString current = uplinkMessage(session_.uplinkServer);
    notifyIfChanged(current);
    if (table_.watch(ip, time.monotonicMs(), localIp) == SubscriptionTable::Outcome::Refused)
        return;
    // Direct answers to the new watcher are not counted in recentNotices_.
    session_.reply(ip, current, localIp);
    if (const std::optional<QString> online = onlineNotice(session_.uplinkServer))
        session_.reply(ip, *online, localIp);
    startOrStopPolling();
}

void WatchService::unwatch(const QString& ip) {
    table_.unwatch(ip);
    startOrStopPolling();
}

void WatchService::noticeChanges() {
    // Subscriptions end here even when no request arrives; once the last is gone,
    // startOrStopPolling stops the poll.
    table_.expire(session_.program.rt.time.monotonicMs());
    if (!table_.isEmpty())
        notifyIfChanged(uplinkMessage(session_.uplinkServer));
    startOrStopPolling();
}

void WatchService::notifyIfChanged(const QString& current) {
    if (current == lastSent_)
        return;
    if (table_.isEmpty()) {
        // Nobody to tell yet: the watcher about to subscribe is answered with it directly.
        lastSent_ = current;
        return;
    }
    const qint64 nowMs = session_.program.rt.time.monotonicMs();
    // Without room lastSent_ stays as it is, so the later look compares afresh. If the state went
    // from A to B and is back at A by then, nothing is sent.
    if (!roomForNotice(nowMs)) {
        // Held back; whatever the state is when the second has room goes out then.
        holdUntilRoom(nowMs);
        return;
    }
    recentNotices_.push_back(nowMs);
    lastSent_ = current;
    sendToWatchers(current);
    // One notice: the usage of a connected line goes with its state.
    if (const std::optional<QString> online = onlineNotice(session_.uplinkServer))
        sendToWatchers(*online);
}

void WatchService::tellAll(const QString& text) {
    table_.expire(session_.program.rt.time.monotonicMs());
    if (table_.isEmpty())
        return;
    // A newer usage text takes the place of one still waiting, so at most one is queued and it
    // carries the latest figures. It needs no send here: the timer that holds the queue is already
    // running.
    if (text.startsWith(kOnlinePrefix)) {
        for (QString& held : heldTexts_) {
            if (held.startsWith(kOnlinePrefix)) {
                held = text;
                return;
            }
        }
    }
    // Goes through the queue even when there is room, so that it cannot overtake texts that wait.
    heldTexts_.push_back(text);
    sendHeldTexts();
}

void WatchService::sendHeldTexts() {
    while (!heldTexts_.empty()) {
        const qint64 nowMs = session_.program.rt.time.monotonicMs();
        if (!roomForNotice(nowMs)) {
            holdUntilRoom(nowMs);
            return;
        }
        recentNotices_.push_back(nowMs);
        const QString text = heldTexts_.front();
        heldTexts_.pop_front();
        sendToWatchers(text);
    }
}

bool WatchService::roomForNotice(qint64 nowMs) {
    // Times are added in order, so the oldest is in front and the loop can stop at the first one
    // still inside the window.
    while (!recentNotices_.empty() && nowMs - recentNotices_.front() >= kNoticeWindowMs)
        recentNotices_.pop_front();
    return recentNotices_.size() < std::size_t{kMaxNoticesPerSecond};
}

void WatchService::holdUntilRoom(qint64 nowMs) {
    if (heldNotice_)
        return;
    // Called only after roomForNotice has said no, so recentNotices_ has a front that is younger
    // than the window and the wait is above 0. If that send is 300 ms old, the wait is the window
    // less 300 ms.
    const qint64 roomInMs = kNoticeWindowMs - (nowMs - recentNotices_.front());
    heldNotice_ = session_.program.rt.time.startTimer(static_cast<int>(roomInMs), [this] {
        // Cleared first, so that the two calls below can start a new timer if room runs out again.
        // The state goes before the queued texts and takes the first free place.
        heldNotice_.reset();
        noticeChanges();
        sendHeldTexts();
    });
}

void WatchService::sendToWatchers(const QString& text) {
    for (const SubscriptionTable::Subscription& watcher : table_.subscriptions())
        session_.reply(watcher.address, text, watcher.localAddress);
}

void WatchService::startOrStopPolling() {
    if (table_.isEmpty()) {
        // Nobody to tell: the next watcher is answered with a fresh look anyway.
        poll_.reset();
        heldNotice_.reset();
        heldTexts_.clear();
        // An empty lastSent_ makes the next watch record the current state afresh. recentNotices_
        // is kept, so leaving and subscribing again does not renew the budget.
        lastSent_.clear();
    } else if (!poll_) {
        poll_ = session_.program.rt.time.startTimer(kWatchPollMs, [this] { noticeChanges(); });
    }
}

// A client can name an entry only as it read it from the wire, so a name that the encoding
// changes, or one longer than kMaxPayload, would not match when sent back.
bool isDialableName(const QString& name) {
    return name.size() <= kMaxPayload && fromWire(toWire(name)) == name;
}

void serveList(ServerSession& session, const Requester& requester) {
    const QStringList names = session.uplinkServer.entries();
    int sent = 0;
    for (const QString& name : names) {
        // Counts names sent, not names seen, so skipped ones do not use up the limit.
        if (sent == kMaxListedEntries)
            break;
        if (!isDialableName(name))
            continue;
        requester.send(kEntryPrefix + name);
        ++sent;
    }
    // Closes the list with the number actually sent, and goes out even when that is 0.
    requester.send(kEntriesPrefix + QString::number(sent));
}

}  // namespace kestro

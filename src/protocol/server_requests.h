#pragma once

#include <QString>
#include <QtGlobal>

namespace kestro {

class Session;

// The sender of the request being served: every answer goes back to it, from the local
// address the request reached.
struct Requester {
    Session& session;
    QString ip;
    QString localIp;
    void send(const QString& text) const;
};

// Longest a connect request follows its dial before it reports failure, in milliseconds of
// the monotonic clock.
constexpr qint64 kConnectTimeLimitMs = 60000;

// Dials the entry named in a "connect:" request and reports each change of the connection state
// until it is connected or the time limit has passed.
void serveConnect(Session& session, const Requester& requester, const QString& text);

// Hangs up the active connection after the line-activity check and the local user's consent.
void serveDisconnect(Session& session, const Requester& requester);

// Turns the idle hang-up on for `minutes` (0: off): a connection that a connect request brought
// up and that has been idle that long (every half-second sample below the line-activity
// threshold) is offered for hang-up. Every watcher gets "idling:" + the dialog's countdown +
// ":" + minutes first; then the line check and the hang-up dialog run as for a disconnect
// request. A denied offer comes again after another `minutes` at the earliest.
void enableIdleHangUp(Session& session, int minutes);

}  // namespace kestro

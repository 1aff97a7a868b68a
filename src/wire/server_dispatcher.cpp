#include "wire/server_dispatcher.h"

#include "ui/status_window.h"
#include "wire/message_set.h"
#include "wire/server_requests.h"
#include "wire/server_session.h"
#include "wire/watch_service.h"

namespace kestro {

namespace {

// What only a client should receive: a server never ends, shows or logs anything because of it.
bool isForClientsOnly(const QString& head) {
    return head == Head::CanClose || head == Head::Message || head == Head::Status ||
           head == Head::Uplink || head == Head::Entries || isEntryHead(head) ||
           head == Head::Cookie || head == Head::Online || head == Head::Quotas ||
           head == Head::Idling;
}

// What a server serves besides "connect:" and "disconnect": the watchers' requests.
bool dispatchWatchRequest(ServerSession& session, const Requester& requester, const QString& head,
                          const QString& text, const Datagram& datagram) {
    if (head == Head::Watch || head == Head::Unwatch || head == Head::List) {
        // Served only in "bearer:": the plain requests would answer any forged sender.
        return true;
    }
    if (head == Head::Verify) {
        session.watchService().verify(datagram.senderIp, datagram.localIp, datagram.data.size());
        return true;
    }
    if (head == Head::Bearer)
        return session.watchService().serveBearer(requester, text, datagram.data.size());
    return false;
}

}  // namespace

void dispatchServerDatagram(ServerSession& session, const Datagram& datagram) {
    const QString text = fromWire(datagram.data);
    StatusWindow& window = session.statusWindow();
    window.setLastSender(datagram.senderIp);
    if (!session.admission.admits(datagram))
        return;
    const QString head = headOf(text);
    if (isForClientsOnly(head)) {
        ++session.clientRepliesIgnored;
        return;
    }
    window.setLastArrival(text);
    const Requester requester{session, datagram.senderIp, datagram.localIp};
    if (head == Head::Connect) {
        serveConnect(session, requester, text);
    } else if (head == Head::Disconnect) {
        serveDisconnect(session, requester);
    } else if (head == Head::Ping) {
        requester.send(kReady);
    } else if (head == Head::Ready) {
        session.readyHeard = true;
    } else if (!dispatchWatchRequest(session, requester, head, text, datagram)) {
        session.reportIncorrectCommand(text, datagram.senderIp);
    }
}

}  // namespace kestro

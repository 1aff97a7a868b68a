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

// "connect:" and "disconnect" answer with more than they weigh, so they are served only for a
// sender that has shown it receives at its address; the others' wait for the "ready" that
// answers the "ping" sent them.
void dispatchAnswerProvenRequest(ServerSession& session, const Requester& requester,
                                 const QString& text, bool returnProven) {
    const qint64 nowMs = session.program.rt.time.monotonicMs();
    if (!returnProven) {
        switch (session.returnProof.admit(requester.ip, {text, requester.localIp}, nowMs)) {
            case ReturnProof::Verdict::Serve:
                break;
            case ReturnProof::Verdict::PingAndWait:
                requester.send(kPing);
                return;
            case ReturnProof::Verdict::Wait:
                return;
        }
    }
    if (headOf(text) == Head::Connect)
        serveConnect(session, requester, text);
    else
        serveDisconnect(session, requester);
}

void serveReady(ServerSession& session, const Requester& requester) {
    session.readyHeard = true;
    const qint64 nowMs = session.program.rt.time.monotonicMs();
    if (auto waiting = session.returnProof.answered(requester.ip, nowMs)) {
        const Requester original{session, requester.ip, waiting->localIp};
        dispatchAnswerProvenRequest(session, original, waiting->text, true);
    }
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
    if (head == Head::Connect || head == Head::Disconnect) {
        dispatchAnswerProvenRequest(session, requester, text, datagram.returnProven);
    } else if (head == Head::Ping) {
        requester.send(kReady);
    } else if (head == Head::Ready) {
        serveReady(session, requester);
    } else if (!dispatchWatchRequest(session, requester, head, text, datagram)) {
        session.reportIncorrectCommand(text, datagram.senderIp);
    }
}

}  // namespace kestro

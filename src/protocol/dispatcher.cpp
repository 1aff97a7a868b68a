#include "protocol/dispatcher.h"

#include "protocol/client_verdict.h"
#include "protocol/message_set.h"
#include "protocol/server_requests.h"
#include "protocol/session.h"
#include "protocol/status_display.h"
#include "protocol/watch_client.h"
#include "protocol/watch_service.h"
#include "ui/status_window.h"

namespace kestro {

namespace {

// After a box has closed, incorrect commands stay unshown for this long. Without a display a
// box closes at once; this bounds its lines to about one a second under a storm of junk.
constexpr qint64 kIncorrectCommandQuietMs = 1000;

// One box at a time: the user closes each box by hand, and a sender must not be able to pile
// them up. The box shows at most kMaxPayload characters of the datagram, then a mark of the cut.
void reportIncorrectCommand(Session& session, const QString& text, const QString& sender) {
    TimeService& time = session.program.rt.time;
    const bool quiet =
        session.incorrectCommandBoxClosedMs &&
        time.monotonicMs() - *session.incorrectCommandBoxClosedMs < kIncorrectCommandQuietMs;
    if (session.incorrectCommandBoxOpen || quiet) {
        ++session.incorrectCommandsNotShown;
        return;
    }
    const QString shown = text.size() > kMaxPayload ? text.left(kMaxPayload) + kCutMark : text;
    session.incorrectCommandBoxOpen = true;
    session.program.rt.messageBox.show(
        shown + QStringLiteral(" = incorrect Command got from ") + sender, MessageIcon::None);
    session.incorrectCommandBoxOpen = false;
    session.incorrectCommandBoxClosedMs = time.monotonicMs();
}

// What only a client should receive: a server never ends, shows or logs anything because of it.
bool isForClientsOnly(const QString& head) {
    return head == Head::CanClose || head == Head::Message || head == Head::Status ||
           head == Head::Uplink || head == Head::Entries || isEntryHead(head) ||
           head == Head::Cookie || head == Head::Online || head == Head::Quotas ||
           head == Head::Idling;
}

// The messages of watch mode; false when `head` is none of them, or a bearer request is.
bool dispatchWatchMode(Session& session, const Requester& requester, const QString& head,
                       const QString& text, const Datagram& datagram) {
    const bool server = session.program.server;
    if (head == Head::Watch || head == Head::Unwatch || head == Head::List) {
        // Served only in "bearer:": the plain requests would answer any forged sender.
        return true;
    }
    if (server && head == Head::Verify) {
        session.watchService().verify(datagram.senderIp, datagram.localIp, datagram.data.size());
        return true;
    }
    if (server && head == Head::Bearer)
        return session.watchService().serveBearer(requester, text, datagram.data.size());
    if (session.watchClient && (head == Head::Uplink || head == Head::Entries ||
                                isEntryHead(head) || head == Head::Cookie || head == Head::Online ||
                                head == Head::Quotas || head == Head::Idling)) {
        session.watchClient->receive(text);
        return true;
    }
    return false;
}

}  // namespace

void dispatchDatagram(Session& session, const Datagram& datagram) {
    Program& program = session.program;
    // A client asked one server: a reply, a result or "canclos" from anyone else is forged.
    if (!program.server && datagram.senderIp != program.serverIp) {
        ++session.datagramsFromOthersIgnored;
        return;
    }
    const QString text = fromWire(datagram.data);
    StatusWindow& window = session.statusWindow();
    window.setLastSender(datagram.senderIp);

    if (!session.admission.admits(datagram))
        return;
    const QString head = headOf(text);
    if (program.server && isForClientsOnly(head)) {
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
        program.serverReady = true;
    } else if (head == Head::CanClose) {
        if (session.onCanClose)
            session.onCanClose();
        session.closeStatusWindow();
        program.rt.endProgram(0);
    } else if (head == Head::Message) {
        session.lastReply = text;
        window.showAndFocusOk();
        window.setUpperText(payloadFrom(text, 9));
        endOnFinalAnswer(session, text);
    } else if (head == Head::Status) {
        session.lastReply = text;
        showStatus(session, text);
    } else if (!dispatchWatchMode(session, requester, head, text, datagram)) {
        reportIncorrectCommand(session, text, datagram.senderIp);
    }
}

}  // namespace kestro

#include "protocol/dispatcher.h"

#include "protocol/client_verdict.h"
#include "protocol/message_set.h"
#include "protocol/server_requests.h"
#include "protocol/session.h"
#include "protocol/status_display.h"
#include "protocol/watch_client.h"
#include "protocol/watch_service.h"
#include "ui/status_window.h"

#include <optional>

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

// What a server serves besides "connect:" and "disconnect": the watchers' requests.
bool dispatchWatchRequest(Session& session, const Requester& requester, const QString& head,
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

// The notices of watch mode, a watch client's ("online:", "quotas:", "idling:" included).
bool isWatchNotice(const QString& head) {
    return head == Head::Uplink || head == Head::Entries || isEntryHead(head) ||
           head == Head::Cookie || head == Head::Online || head == Head::Quotas ||
           head == Head::Idling;
}

// The part every datagram passes on either side: the window learns its sender, the admission
// gate decides; nullopt when it is dropped here, else its text and head.
struct Arrival {
    QString text;
    QString head;
};
std::optional<Arrival> admit(Session& session, const Datagram& datagram) {
    QString text = fromWire(datagram.data);
    session.statusWindow().setLastSender(datagram.senderIp);
    if (!session.admission.admits(datagram))
        return std::nullopt;
    QString head = headOf(text);
    return Arrival{std::move(text), std::move(head)};
}

// A server: requests are served; what only a client should receive is counted and dropped.
void dispatchServerDatagram(Session& session, const Datagram& datagram) {
    const std::optional<Arrival> arrival = admit(session, datagram);
    if (!arrival)
        return;
    const QString& head = arrival->head;
    if (isForClientsOnly(head)) {
        ++session.clientRepliesIgnored;
        return;
    }
    session.statusWindow().setLastArrival(arrival->text);
    const Requester requester{session, datagram.senderIp, datagram.localIp};
    if (head == Head::Connect) {
        serveConnect(session, requester, arrival->text);
    } else if (head == Head::Disconnect) {
        serveDisconnect(session, requester);
    } else if (head == Head::Ping) {
        requester.send(kReady);
    } else if (head == Head::Ready) {
        session.program.serverReady = true;
    } else if (!dispatchWatchRequest(session, requester, head, arrival->text, datagram)) {
        reportIncorrectCommand(session, arrival->text, datagram.senderIp);
    }
}

// A client: results and notices from its server are shown; anything from another sender is
// forged and dropped unread.
void dispatchClientDatagram(Session& session, const Datagram& datagram) {
    Program& program = session.program;
    if (datagram.senderIp != program.client.serverIp) {
        ++session.datagramsFromOthersIgnored;
        return;
    }
    const std::optional<Arrival> arrival = admit(session, datagram);
    if (!arrival)
        return;
    const QString& text = arrival->text;
    const QString& head = arrival->head;
    StatusWindow& window = session.statusWindow();
    window.setLastArrival(text);
    if (head == Head::Ping) {
        session.reply(datagram.senderIp, kReady, datagram.localIp);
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
    } else if (session.watchClient && isWatchNotice(head)) {
        session.watchClient->receive(text);
    } else if (head != Head::Watch && head != Head::Unwatch && head != Head::List) {
        reportIncorrectCommand(session, text, datagram.senderIp);
    }
}

}  // namespace

void dispatchDatagram(Session& session, const Datagram& datagram) {
    if (session.program.server)
        dispatchServerDatagram(session, datagram);
    else
        dispatchClientDatagram(session, datagram);
}

}  // namespace kestro

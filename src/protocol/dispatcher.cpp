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

}  // namespace

void dispatchDatagram(Session& session, const Datagram& datagram) {
    Program& program = session.program;
    const QString text = fromWire(datagram.data);
    StatusWindow& window = session.statusWindow();
    window.setLastSender(datagram.senderIp);

    if (!session.admission.admits(datagram))
        return;
    window.setLastArrival(text);

    const Requester requester{session, datagram.senderIp, datagram.localIp};
    const QString head = headOf(text);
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
        window.showAndFocusOk();
        window.setUpperText(payloadFrom(text, 9));
        endOnFinalAnswer(session, text);
    } else if (head == Head::Status) {
        showStatus(session, text);
    } else if (head == Head::Watch) {
        session.watchService().watch(datagram.senderIp, datagram.localIp);
    } else if (head == Head::Unwatch) {
        session.watchService().unwatch(datagram.senderIp);
    } else if (head == Head::List) {
        serveList(session, requester);
    } else if (session.watchClient &&
               (head == Head::Uplink || head == Head::Entries || isEntryHead(head))) {
        session.watchClient->receive(text);
    } else {
        reportIncorrectCommand(session, text, datagram.senderIp);
    }
}

}  // namespace kestro

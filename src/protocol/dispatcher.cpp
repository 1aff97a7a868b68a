#include "protocol/dispatcher.h"

#include "protocol/client_verdict.h"
#include "protocol/message_set.h"
#include "protocol/server_requests.h"
#include "protocol/session.h"
#include "protocol/status_display.h"
#include "ui/status_window.h"

namespace kestro {

void dispatchDatagram(Session& session, const Datagram& datagram) {
    Program& program = session.program;
    const QString text = fromWire(datagram.data);
    StatusWindow& window = session.statusWindow();
    window.setLastSender(datagram.senderIp);

    // Only characters are compared: the prefix 192.168.0.1 also admits 192.168.0.15.
    if (!program.ipFilter.isEmpty() &&
        datagram.senderIp.left(program.ipFilter.size()) != program.ipFilter) {
        return;
    }
    window.setLastArrival(text);

    const Requester requester{session, datagram.senderIp};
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
        session.closeStatusWindow();
        program.rt.endProgram(0);
    } else if (head == Head::Message) {
        window.showAndFocusOk();
        window.setUpperText(payloadFrom(text, 9));
        endOnFinalAnswer(session, text);
    } else if (head == Head::Status) {
        showStatus(session, text);
    } else {
        program.rt.messageBox.show(
            text + QStringLiteral(" = incorrect Command got from ") + datagram.senderIp,
            MessageIcon::None);
    }
}

}  // namespace kestro

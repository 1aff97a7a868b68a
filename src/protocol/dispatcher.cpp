#include "protocol/dispatcher.h"

#include "protocol/message_set.h"
#include "protocol/server_requests.h"
#include "protocol/status_display.h"
#include "startup/program.h"
#include "ui/status_window.h"

namespace kestro {

void dispatchDatagram(Program& program, const Datagram& datagram) {
    const QString text = fromWire(datagram.data);
    StatusWindow& window = program.statusWindow();
    window.setLastSender(datagram.senderIp);

    // Only characters are compared: the prefix 192.168.0.1 also admits 192.168.0.15.
    if (!program.ipFilter.isEmpty() &&
        datagram.senderIp.left(program.ipFilter.size()) != program.ipFilter) {
        return;
    }
    window.setLastArrival(text);

    const Requester requester{program, datagram.senderIp};
    const QString head = headOf(text);
    if (head == Head::Connect) {
        serveConnect(program, requester, text);
    } else if (head == Head::Disconnect) {
        serveDisconnect(program, requester);
    } else if (head == Head::Ping) {
        requester.send(kReady);
    } else if (head == Head::Ready) {
        program.serverReady = true;
    } else if (head == Head::CanClose) {
        program.closeStatusWindow();
        program.rt.endProgram(0);
    } else if (head == Head::Message) {
        window.showAndFocusOk();
        window.setUpperText(payloadFrom(text, 9));
    } else if (head == Head::Status) {
        showStatus(program, text);
    } else {
        program.rt.messageBox.show(
            text + QStringLiteral(" = incorrect Command got from ") + datagram.senderIp,
            MessageIcon::None);
    }
}

}  // namespace kestro

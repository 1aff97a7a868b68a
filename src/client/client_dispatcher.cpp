/*
 * Sorts each datagram that reaches a client by its head. The sender's address and port are checked
 * before the text is decoded; what passes is noted in the status window and then answered, shown,
 * handed to the watch client or reported as incorrect. A final answer or a permission to close can
 * end the program from here.
 */
#include "client/client_dispatcher.h"

#include "client/client_session.h"
#include "client/client_verdict.h"
#include "client/status_display.h"
#include "client/watch_client.h"
#include "ui/status_window.h"
#include "wire/message_set.h"

namespace kestro {

namespace {

// The notices of watch mode, a watch client's ("online:", "quotas:", "idling:" included).
bool isWatchNotice(const QString& head) {
    return head == Head::Uplink || head == Head::Entries || isEntryHead(head) ||
           head == Head::Cookie || head == Head::Online || head == Head::Quotas ||
           head == Head::Idling;
}

}  // namespace

void dispatchClientDatagram(ClientSession& session, const Datagram& datagram) {
    if (datagram.senderIp != session.serverIp || datagram.senderPort != session.serverPort()) {
        ++session.datagramsFromOthersIgnored;
        return;
    }
    const QString text = fromWire(datagram.data);
    const QString head = headOf(text);
    StatusWindow& window = session.statusWindow();
    window.setLastSender(datagram.senderIp);
    window.setLastArrival(text);
    Program& program = session.program;
    if (head == Head::Ping) {
        session.reply(datagram.senderIp, kReady, datagram.localIp);
    } else if (head == Head::Ready) {
        session.readyHeard = true;
    } else if (head == Head::CanClose) {
        if (session.onCanClose)
            session.onCanClose();
        session.closeStatusWindow();
        program.rt.endProgram(0);
    } else if (head == Head::Message) {
        // Stored and shown before endOnFinalAnswer(), which may wait and then close the window.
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
        // Watch notices also end up here when no watch client is set; the three heads excluded
        // above are dropped without a report.
        session.reportIncorrectCommand(text, datagram.senderIp);
    }
}

}  // namespace kestro

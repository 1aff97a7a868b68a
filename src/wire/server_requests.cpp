/*
 * Carries out connect and disconnect requests and turns the reports of the operation into text
 * datagrams to the requester. serveConnect and serveDisconnect each build a DatagramReplies for
 * one call and hand it to the session's UplinkServer, which reports through it. Each report leaves
 * by Requester::send, from the local address that the request reached.
 */
#include "wire/server_requests.h"

#include "core/catalogue.h"
#include "server/refusal_text.h"
#include "wire/message_set.h"
#include "wire/server_session.h"

namespace kestro {

void Requester::send(const QString& text) const {
    session.reply(ip, text, localIp);
}

// Both are kept as references, so the requester and the catalogue must outlive this object.
DatagramReplies::DatagramReplies(const Requester& requester, const Catalogue& msg)
    : requester_(requester), msg_(msg) {}

void DatagramReplies::connecting(const QString& entry) {
    requester_.send(kMessagePrefix + msg_.connectingWith + '\'' + entry + '\'');
}

void DatagramReplies::refused(const Refusal& refusal) {
    // There is no default branch: a reason not listed here would send nothing.
    switch (refusal.reason) {
        case Refusal::Reason::AlreadyActive:
            requester_.send(kMessagePrefix + '\'' + refusal.entry + QStringLiteral("' ") +
                            msg_.alreadyActiveSuffix);
            return;
        case Refusal::Reason::NoSuchEntry:
            requester_.send(kStatusPrefix + msg_.noSuchConnection);
            return;
        case Refusal::Reason::VolumeUsedUp:
        case Refusal::Reason::DialLimitPerAddress:
        case Refusal::Reason::DialLimitTotal:
        case Refusal::Reason::Backoff:
            requester_.send(kMessagePrefix + refusalText(msg_, refusal, requester_.ip));
            return;
    }
}

void DatagramReplies::dialState(quint32 state) {
    requester_.send(kStatusPrefix + QString::number(state));
}

void DatagramReplies::connectEnded(ConnectResult result) {
    // Other results send nothing from here.
    if (result == ConnectResult::Failed)
        requester_.send(kStatusPrefix + msg_.connectionFailed);
}

void DatagramReplies::disconnectEnded(HangUpResult result) {
    switch (result) {
        case HangUpResult::Disconnected:
            requester_.send(kStatusPrefix + msg_.disconnected);
            return;
        case HangUpResult::NoActiveConnection:
            requester_.send(kStatusPrefix + msg_.noActiveConnection);
            return;
        // These three share one text, so the requester cannot tell them apart.
        case HangUpResult::LineBusy:
        case HangUpResult::UserRefused:
        case HangUpResult::AnotherInProgress:
            requester_.send(kStatusPrefix + msg_.disconnectDenied);
            return;
    }
}

void serveConnect(ServerSession& session, const Requester& requester, const QString& text) {
    // Lives on the stack: the operation must not report through it after this function has
    // returned.
    DatagramReplies replies(requester, session.program.msg);
    session.uplinkServer.connect(payloadFrom(text, 9), requester.ip, replies);
}

void serveDisconnect(ServerSession& session, const Requester& requester) {
    DatagramReplies replies(requester, session.program.msg);
    session.uplinkServer.disconnect(replies);
}

}  // namespace kestro

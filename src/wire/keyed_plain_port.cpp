/*
 * Answers plain datagrams without serving them: admission is asked first, then the head of the
 * message selects a "ready", a silent count or a counted refusal. The session provides the
 * admission gate and the message text, so it must outlive this object.
 */
#include "wire/keyed_plain_port.h"

#include "wire/message_set.h"
#include "wire/return_token.h"
#include "wire/server_session.h"

namespace kestro {

namespace {

// What a client sends to be served, as opposed to answers and notices.
bool isRequestHead(const QString& head) {
    return head == Head::Connect || head == Head::Disconnect || head == Head::Verify ||
           head == Head::Bearer || head == Head::Watch || head == Head::Unwatch ||
           head == Head::List;
}

}  // namespace

KeyedPlainPort::KeyedPlainPort(ServerSession& session, std::unique_ptr<DatagramEndpoint> endpoint)
    : session_(session), endpoint_(std::move(endpoint)) {
    endpoint_->setArrivalHandler([this](const Datagram& datagram) { receive(datagram); });
}

KeyedPlainPort::~KeyedPlainPort() {
    endpoint_->close();
}

int KeyedPlainPort::open(const QString& host) {
    endpoint_->setRemoteHost(host);
    // The send comes before bindError() is read, because sending is what binds the port.
    endpoint_->send(toWire(kPing));
    return endpoint_->bindError();
}

void KeyedPlainPort::close() {
    endpoint_->close();
}

void KeyedPlainPort::receive(const Datagram& datagram) {
    if (!session_.admission.admits(datagram))
        return;
    const QString head = headOf(fromWire(datagram.data));
    if (head == Head::Ping) {
        endpoint_->sendTo(datagram.senderIp, toWire(kReady), datagram.localIp);
        return;
    }
    if (!isRequestHead(head)) {
        ++datagramsIgnored_;
        return;
    }
    // Counted even when the answer below is too large to send.
    ++requestsRefused_;
    const QByteArray answer = toWire(kMessagePrefix + session_.program.msg.keyRequired);
    // The bound grows with the request, so a long "connect:" may be answered where a bare "list"
    // gets nothing.
    if (answer.size() <= kUnverifiedAnswerFactor * datagram.data.size())
        endpoint_->sendTo(datagram.senderIp, answer, datagram.localIp);
}

}  // namespace kestro

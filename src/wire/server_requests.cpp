#include "wire/server_requests.h"

#include "core/byte_size.h"
#include "core/catalogue.h"
#include "wire/message_set.h"
#include "wire/server_session.h"

#include <QDateTime>

namespace kestro {

namespace {

constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kMsPerMinute = 60000;

// The wait of a refused dial, rounded up: seconds under a minute, else minutes.
QString waitText(const Catalogue& msg, qint64 waitMs) {
    if (waitMs < kMsPerMinute)
        return msg.waitSeconds.arg((waitMs + kMsPerSecond - 1) / kMsPerSecond);
    return msg.waitMinutes.arg((waitMs + kMsPerMinute - 1) / kMsPerMinute);
}

QString volumeText(const Catalogue& msg, const Refusal& refusal) {
    const QString used = formatByteSize(refusal.usedBytes, msg.decimalPoint);
    const QString limit = formatByteSize(refusal.limitBytes, msg.decimalPoint);
    const QString until =
        QDateTime::fromMSecsSinceEpoch(refusal.nextMonthUtcMs).date().toString(Qt::ISODate);
    return msg.limitUsedUp.arg(refusal.entry, used, limit, until);
}

}  // namespace

void Requester::send(const QString& text) const {
    session.reply(ip, text, localIp);
}

QString refusalText(const Catalogue& msg, const Refusal& refusal, const QString& address) {
    const QString wait = waitText(msg, refusal.waitMs);
    switch (refusal.reason) {
        case Refusal::Reason::DialLimitPerAddress:
            return msg.dialRefusedPrefix + msg.tooManyDialsFromAddress.arg(address, wait);
        case Refusal::Reason::Backoff:
            return msg.dialRefusedPrefix +
                   msg.entryBackingOff.arg(refusal.entry, QString::number(refusal.failuresInARow),
                                           wait);
        case Refusal::Reason::VolumeUsedUp:
            return msg.dialRefusedPrefix + volumeText(msg, refusal);
        case Refusal::Reason::DialLimitTotal:
        case Refusal::Reason::AlreadyActive:
        case Refusal::Reason::NoSuchEntry:
            break;
    }
    return msg.dialRefusedPrefix + msg.tooManyDials.arg(wait);
}

DatagramReplies::DatagramReplies(const Requester& requester, const Catalogue& msg)
    : requester_(requester), msg_(msg) {}

void DatagramReplies::connecting(const QString& entry) {
    requester_.send(kMessagePrefix + msg_.connectingWith + '\'' + entry + '\'');
}

void DatagramReplies::refused(const Refusal& refusal) {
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
        case HangUpResult::LineBusy:
        case HangUpResult::UserRefused:
        case HangUpResult::AnotherInProgress:
            requester_.send(kStatusPrefix + msg_.disconnectDenied);
            return;
    }
}

void serveConnect(ServerSession& session, const Requester& requester, const QString& text) {
    DatagramReplies replies(requester, session.program.msg);
    session.uplinkServer.connect(payloadFrom(text, 9), requester.ip, replies);
}

void serveDisconnect(ServerSession& session, const Requester& requester) {
    DatagramReplies replies(requester, session.program.msg);
    session.uplinkServer.disconnect(replies);
}

}  // namespace kestro

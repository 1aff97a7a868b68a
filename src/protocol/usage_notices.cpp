/*
 * Ties the usage record to the local user, the watchers and the connect path. The callbacks set on
 * attaching turn a limit reached, a change of usage or a failed store into message boxes and
 * watcher notices. The same record supplies the "online:" text and the refusal that keeps an entry
 * from being dialed. Until a record is attached, both of these come back as nullopt and noting a
 * dial does nothing.
 */
#include "protocol/usage_notices.h"

#include "core/byte_size.h"
#include "core/catalogue.h"
#include "dialup/connection_queries.h"
#include "protocol/message_set.h"
#include "protocol/session.h"
#include "protocol/watch_service.h"

#include <QDateTime>

namespace kestro {

namespace {

constexpr int kFullPercent = 100;
constexpr qint64 kMsPerSecond = 1000;

}  // namespace

void attachUsageRecorder(Session& session, std::unique_ptr<UsageRecorder> recorder, bool block) {
    session.usageRecorder = std::move(recorder);
    session.usageLimitsBlock = block;
    // The callbacks are stored in the recorder they capture by reference, and the session owns
    // that recorder, so the references are not left behind by its end.
    UsageRecorder& record = *session.usageRecorder;
    record.onLimitReached = [&session, &record](const QString& entry, int percent) {
        const Program& program = session.program;
        const QString used = formatByteSize(record.monthVolume(entry), program.msg.decimalPoint);
        const QString limit =
            formatByteSize(record.limitOf(entry).value_or(0), program.msg.decimalPoint);
        program.rt.messageBox.show(
            program.msg.limitReached.arg(entry, QString::number(percent), used, limit),
            MessageIcon::Exclamation);
        session.tellWatchers(kQuotasPrefix + QString::number(percent) + u':' + entry);
    };
    record.onUsageChanged = [&session] {
        if (const std::optional<QString> online = onlineNotice(session))
            session.tellWatchers(*online);
    };
    record.onStoreFailed = [&session](const QString& error) {
        const Program& program = session.program;
        program.rt.messageBox.show(program.msg.usageRecordNotWritten.arg(error),
                                   MessageIcon::Exclamation);
    };
}

std::optional<QString> onlineNotice(Session& session) {
    if (!session.usageRecorder)
        return std::nullopt;
    RemoteAccess& ras = session.program.rt.remoteAccess;
    const std::optional<ActiveConnection> first = firstActiveConnection(ras);
    // Being listed as active is not enough: in any state but Connected there is no notice.
    if (!first || getConnState(ras, first->handle) != ConnState::Connected)
        return std::nullopt;
    const std::optional<UsageNow> now = session.usageRecorder->current();
    if (!now)
        return std::nullopt;
    // Whole seconds, rounded down: 61999 ms online, 10 sent, 20 received and 30 in the month
    // without a limit give "61:10:20:30:" after the prefix. The last colon stays, so the field
    // count does not change.
    return kOnlinePrefix + QString::number(now->onlineMs / kMsPerSecond) + u':' +
           QString::number(now->bytesSent) + u':' + QString::number(now->bytesReceived) + u':' +
           QString::number(now->monthBytes) + u':' +
           (now->limitBytes ? QString::number(*now->limitBytes) : QString());
}

std::optional<QString> volumeRefusal(Session& session, const QString& entry) {
    UsageRecorder* record = session.usageRecorder.get();
    if (!record || !session.usageLimitsBlock)
        return std::nullopt;
    const std::optional<int> percent = record->limitPercent(entry);
    // At 99 percent the entry may still be dialed, at 100 it is refused. An entry without a
    // percentage is never refused.
    if (!percent || *percent < kFullPercent)
        return std::nullopt;
    const Program& program = session.program;
    const QString used = formatByteSize(record->monthVolume(entry), program.msg.decimalPoint);
    const QString limit =
        formatByteSize(record->limitOf(entry).value_or(0), program.msg.decimalPoint);
    // The second value is the moment the next month begins; it is shown as a date in the local
    // time zone.
    const qint64 nextMonthMs = record->limitMonth(program.rt.time.utcMs()).second;
    const QString until = QDateTime::fromMSecsSinceEpoch(nextMonthMs).date().toString(Qt::ISODate);
    return program.msg.dialRefusedPrefix + program.msg.limitUsedUp.arg(entry, used, limit, until);
}

void noteDialStarted(Session& session, const QString& entry, const QString& requesterIp) {
    if (session.usageRecorder)
        session.usageRecorder->noteDialStarted(entry, requesterIp);
}

}  // namespace kestro

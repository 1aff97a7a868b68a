/*
 * Turns a Refusal into one line of catalogue text for the requester. refusalText() picks the
 * sentence by reason and puts the common prefix before it; the helpers word the wait and the
 * used-up volume.
 */
#include "server/refusal_text.h"

#include "core/byte_size.h"
#include "dialup/dial_limits.h"

#include <QDateTime>

namespace kestro {

namespace {

constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kMsPerMinute = 60000;

// The wait of a refused dial, rounded up: seconds under a minute, else minutes.
QString waitText(const Catalogue& msg, qint64 waitMs) {
    // Adding one less than the unit rounds the division up: 1 ms gives 1 second, 59001 ms gives 60
    // seconds, 60000 ms gives 1 minute and 60001 ms gives 2 minutes.
    if (waitMs < kMsPerMinute)
        return msg.waitSeconds.arg((waitMs + kMsPerSecond - 1) / kMsPerSecond);
    return msg.waitMinutes.arg((waitMs + kMsPerMinute - 1) / kMsPerMinute);
}

QString volumeText(const Catalogue& msg, const Refusal& refusal) {
    const QString used = formatByteSize(refusal.usedBytes, msg.decimalPoint);
    const QString limit = formatByteSize(refusal.limitBytes, msg.decimalPoint);
    // Qt converts the instant to local time here, so the date shown, as yyyy-MM-dd, is the local
    // one.
    const QString until =
        QDateTime::fromMSecsSinceEpoch(refusal.nextMonthUtcMs).date().toString(Qt::ISODate);
    return msg.limitUsedUp.arg(refusal.entry, used, limit, until);
}

}  // namespace

QString refusalText(const Catalogue& msg, const Refusal& refusal, const QString& address) {
    const QString wait = waitText(msg, refusal.waitMs);
    switch (refusal.reason) {
        case Refusal::Reason::DialLimitPerAddress:
            // An IPv6 sender is counted with its /64: the text names what was counted.
            return msg.dialRefusedPrefix +
                   msg.tooManyDialsFromAddress.arg(dialLimitKey(address), wait);
        case Refusal::Reason::Backoff:
            return msg.dialRefusedPrefix +
                   msg.entryBackingOff.arg(refusal.entry, QString::number(refusal.failuresInARow),
                                           wait);
        // The wait plays no part here: volumeRefusal() leaves waitMs at 0 and gives the start of
        // the next limit month instead.
        case Refusal::Reason::VolumeUsedUp:
            return msg.dialRefusedPrefix + volumeText(msg, refusal);
        case Refusal::Reason::DialLimitTotal:
        case Refusal::Reason::AlreadyActive:
        case Refusal::Reason::NoSuchEntry:
            break;
    }
    return msg.dialRefusedPrefix + msg.tooManyDials.arg(wait);
}

}  // namespace kestro

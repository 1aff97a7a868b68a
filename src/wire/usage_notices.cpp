/*
 * Turns the server's current usage into one colon-separated notice, or into nothing when there is
 * no usage to report.
 */
#include "wire/usage_notices.h"

#include "server/uplink_server.h"
#include "wire/message_set.h"

namespace kestro {

namespace {

constexpr qint64 kMsPerSecond = 1000;

}  // namespace

std::optional<QString> onlineNotice(const UplinkServer& server) {
    const std::optional<UsageNow> now = server.usage();
    if (!now)
        return std::nullopt;
    // Seconds are cut, so 1999 ms gives 1. Without a limit the last field is empty, but its colon
    // stays.
    return kOnlinePrefix + QString::number(now->onlineMs / kMsPerSecond) + u':' +
           QString::number(now->bytesSent) + u':' + QString::number(now->bytesReceived) + u':' +
           QString::number(now->monthBytes) + u':' +
           (now->limitBytes ? QString::number(*now->limitBytes) : QString());
}

}  // namespace kestro

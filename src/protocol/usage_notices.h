#pragma once

#include "dialup/usage_recorder.h"

#include <QString>

#include <memory>
#include <optional>

namespace kestro {

class Session;

// Makes `recorder` the server's usage record: a limit reached is shown to the local user (a
// message box; without a display a line on stderr) and sent as "quotas:" to every watcher, a
// change of the usage goes to every watcher as "online:", and the store's first failure is
// shown. `block`: a connect request for an entry whose monthly volume is used up is refused
// (KESTRO_LIMIT_ACTION=block); otherwise it is dialed all the same.
void attachUsageRecorder(Session& session, std::unique_ptr<UsageRecorder> recorder, bool block);

// "online:" + seconds + ":" + sent + ":" + received + ":" + month + ":" + limit for the first
// active connection while it is connected; nullopt otherwise or without a record.
std::optional<QString> onlineNotice(Session& session);

// The payload of the "message:" that refuses a dial of `entry` because its monthly volume is
// used up and the limits block; nullopt when it may be dialed.
std::optional<QString> volumeRefusal(Session& session, const QString& entry);

// The server starts dialing `entry` for `requesterIp`: the record notes who asked.
void noteDialStarted(Session& session, const QString& entry, const QString& requesterIp);

}  // namespace kestro

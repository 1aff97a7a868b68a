#pragma once

#include <QString>

#include <optional>

namespace kestro {

class UplinkServer;

// "online:" + seconds + ":" + sent + ":" + received + ":" + month + ":" + limit for the first
// active connection while it is connected; nullopt otherwise or without a record.
std::optional<QString> onlineNotice(const UplinkServer& server);

}  // namespace kestro

#pragma once

#include "core/catalogue.h"
#include "platform/http_service.h"
#include "startup/settings_table.h"

#include <memory>

namespace kestro {

class ServerSession;
class WebFront;
struct Program;

// Opens the web front's port as KESTRO_WEB says, over HTTPS when KESTRO_WEB_CERT and
// KESTRO_WEB_CERT_KEY name a certificate and its key (the key file checked like the key of
// KESTRO_KEY_FILE: the user's own, not readable by others). Each request goes to `handler`.
// Null with the start's message in `error` when the port or the files cannot be used.
std::unique_ptr<HttpService> openWebPort(const Settings& settings, const Catalogue& msg,
                                         HttpService::Handler handler, QString* error);

// The web front of `session`'s operations, admitting senders as its datagram front does.
std::unique_ptr<WebFront> composeWebFront(ServerSession& session, const Settings& settings,
                                          std::vector<QByteArray> keys);

// The names a request's Host may give: localhost, this host's name and NAME.local, and
// KESTRO_WEB_HOSTS.
QStringList webHostNames(const Settings& settings, const QString& hostName);

}  // namespace kestro

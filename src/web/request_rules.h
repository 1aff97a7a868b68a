#pragma once

#include "platform/http_service.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace kestro {

// What the web front serves.
enum class Route {
    Page,        // GET /
    Script,      // GET /app.js
    Style,       // GET /app.css
    Icon,        // GET /icon.svg
    Health,      // GET /healthz
    State,       // GET /api/state
    Connect,     // POST /api/connect
    Disconnect,  // POST /api/disconnect
    Events,      // GET /api/events
    Usage,       // GET /api/usage
    Metrics,     // GET /metrics
    Pair,        // POST /api/pair
    Switch,      // POST /api/switch: a connect ({"entry", "on": true}) or a disconnect (false)
};

// Whether a route shows or changes the server's state, and so needs a device token when the
// server has a key. The page's own files hold no data.
bool needsToken(Route route);

// Longest wait of ?wait=, in seconds: longer than a dial's time limit.
constexpr int kLongestWaitSeconds = 75;
// Longest entry name a request may carry (the phonebook's names are Latin-1, at most 255).
constexpr qsizetype kLongestEntryName = 255;

// The names a request's Host may give besides the address literal its connection reached:
// "localhost", the host's name and NAME.local, and KESTRO_WEB_HOSTS; lower case.
struct HostRules {
    QStringList names;
};

// A request that passed the rules, read into values.
struct WebCall {
    Route route = Route::Page;
    bool german = false;             // Accept-Language prefers "de" to "en"
    QString entry;                   // Connect
    std::optional<int> waitSeconds;  // Connect, Disconnect: ?wait=
    QStringList usageArguments;      // Usage: the arguments of `kestro --usage`, "--json" last
    QByteArray token;      // the device token sent (Bearer, else the cookie); may be empty
    QByteArray pairToken;  // Pair: the body's token
};

// A request that the rules refuse: the status, a reason code for the JSON body (empty: no
// body at all) and any headers the status needs.
struct WebRefusal {
    int status = 400;
    QByteArray error;
    HttpFields headers;
};

// Checks `request` against the web front's rules, in this order: header size (431), Host (421),
// path (404) and method (405), body size (413), for a POST the content type (415) and the
// Origin (403), then the query and the body (400). Touches nothing: the same request always
// gets the same answer.
std::variant<WebCall, WebRefusal> readWebCall(const HttpRequest& request, const HostRules& hosts,
                                              qsizetype maxHeaderBytes);

// Whether Accept-Language prefers German to English (by quality, then by order); English when
// it names neither.
bool prefersGerman(const QByteArray& acceptLanguage);

// The value of the cookie `name` in a Cookie header; empty when absent.
QByteArray cookieValue(const QByteArray& cookieHeader, const QByteArray& name);

// The name of the device-token cookie.
inline constexpr char kTokenCookie[] = "kestro_token";

}  // namespace kestro

/*
 * Turns a raw HTTP request into either a typed call or a refusal with a status. readWebCall() runs
 * the checks in a fixed order and stops at the first that fails, while its helpers judge the
 * headers, the query and the body. The readers fill the WebCall passed to them and return a value
 * only when something is wrong, so an empty optional means success. Tokens are only extracted
 * here: needsToken() tells the caller which routes must have theirs checked.
 */
#include "web/request_rules.h"

#include "platform/address_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <array>

namespace kestro {

namespace {

struct RouteRow {
    const char* path;
    const char* method;
    Route route;
};

// Each path stands here once with its one method, which is also what a 405 answer names in Allow.
// A new route needs a row here as well as a decision in needsToken().
const std::array<RouteRow, 13> kRoutes{{
    {"/", "GET", Route::Page},
    {"/app.js", "GET", Route::Script},
    {"/app.css", "GET", Route::Style},
    {"/icon.svg", "GET", Route::Icon},
    {"/healthz", "GET", Route::Health},
    {"/api/state", "GET", Route::State},
    {"/api/connect", "POST", Route::Connect},
    {"/api/disconnect", "POST", Route::Disconnect},
    {"/api/events", "GET", Route::Events},
    {"/api/usage", "GET", Route::Usage},
    {"/metrics", "GET", Route::Metrics},
    {"/api/pair", "POST", Route::Pair},
    {"/api/switch", "POST", Route::Switch},
}};

WebRefusal refusal(int status, const char* error, HttpFields headers = {}) {
    return {status, QByteArray(error), std::move(headers)};
}

// A Host header's or an origin's host and port.
struct HostPort {
    QString host;     // lower case; an IPv6 address in its brackets; a name without a final '.'
    QByteArray port;  // as written; empty when there is none
};

// `text` read as "name", "name:port", "[v6]" or "[v6]:port"; nullopt when it is none of these.
std::optional<HostPort> splitHostPort(const QByteArray& text) {
    QByteArray name = text.trimmed().toLower();
    QByteArray port;
    qsizetype colon = -1;
    if (name.startsWith('[')) {
        const qsizetype close = name.indexOf(']');
        // After the bracket only a port may follow: "[::1]:8080" gives "[::1]" and "8080", while
        // "[::1]x" is refused.
        if (close < 0 || (close + 1 < name.size() && name[close + 1] != ':'))
            return std::nullopt;
        colon = close + 1 < name.size() ? close + 1 : -1;
    } else {
        // The first colon ends a name, so an IPv6 address without brackets fails: "fe80::1" leaves
        // ":1" as its port, which is no number.
        colon = name.indexOf(':');
    }
    if (colon >= 0) {
        port = name.mid(colon + 1);
        name.truncate(colon);
        bool numeric = false;
        // toUInt() sets `numeric`, so it has to stand before the test that reads it. An empty
        // port, as in "box:", passes.
        if (!port.isEmpty() && (port.toUInt(&numeric) > 65535 || !numeric))
            return std::nullopt;
    }
    if (name.endsWith('.'))  // the fully qualified form of the same name
        name.chop(1);
    if (name.isEmpty())
        return std::nullopt;
    return HostPort{QString::fromLatin1(name), port};
}

// An address in the text form of addressText() without its zone: the connection's own address
// tells the interface, whatever zone a client wrote.
QString withoutZone(const QHostAddress& address) {
    return addressText(QHostAddress(address.toIPv6Address()));
}

// The address a host names; nullopt for a name. An IPv6 address counts only in brackets, an
// IPv4 one only without.
std::optional<QString> literalAddress(const QString& host) {
    const std::optional<QHostAddress> address = parseAddressLiteral(host);
    if (!address || host.startsWith(u'[') != (address->protocol() == QAbstractSocket::IPv6Protocol))
        return std::nullopt;
    return withoutZone(*address);
}

// Whether two hosts are the same: address literals by their canonical forms, names as written.
bool sameHost(const QString& one, const QString& other) {
    const std::optional<QString> oneAddress = literalAddress(one);
    const std::optional<QString> otherAddress = literalAddress(other);
    // With one literal and one name the optionals differ, so an address never equals a name.
    if (oneAddress || otherAddress)
        return oneAddress == otherAddress;
    return one == other;
}

// A Host passes when it is the address this connection arrived at or one of the configured names;
// a foreign name that merely resolves to this machine is refused. The port plays no part.
// splitHostPort() has lowered the case, so `hosts.names` must be in lower case too.
bool hostAllowed(const HttpRequest& request, const HostRules& hosts) {
    const std::optional<HostPort> host = splitHostPort(request.header("Host"));
    if (!host)
        return false;
    const std::optional<QString> address = literalAddress(host->host);
    const std::optional<QHostAddress> reached = parseAddressLiteral(request.localIp);
    if (address && reached && *address == withoutZone(*reached))
        return true;
    return hosts.names.contains(host->host);
}

// "application/json", with parameters or not.
bool isJson(const QByteArray& contentType) {
    const QByteArray type = contentType.split(';').first().trimmed().toLower();
    return type == "application/json";
}

// A POST from a page of another site carries that site's Origin; one of this server's own
// pages carries the Host it was loaded from.
bool originMatches(const HttpRequest& request) {
    // Clients other than browsers usually send no Origin, so its absence is accepted.
    if (!request.hasHeader("Origin"))
        return true;
    const QByteArray origin = request.header("Origin").trimmed().toLower();
    const QByteArray scheme = request.secure ? "https://" : "http://";
    // An opaque origin is sent as "null" and fails here, as does a page loaded over the other
    // scheme.
    if (!origin.startsWith(scheme))
        return false;
    const std::optional<HostPort> from = splitHostPort(origin.mid(scheme.size()));
    const std::optional<HostPort> host = splitHostPort(request.header("Host"));
    return from && host && from->port == host->port && sameHost(from->host, host->host);
}

// The first value of a repeated key wins. Null means the key is absent, which callers tell apart
// from an empty value; the pointer is into `request` and lives no longer than it.
const QByteArray* queryValue(const HttpRequest& request, const char* name) {
    for (const auto& [key, value] : request.query) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

// A whole decimal number of at most `digits` digits, no sign.
std::optional<int> smallNumber(const QByteArray& text, int digits) {
    if (text.isEmpty() || text.size() > digits)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // With digits only and a small `digits`, toInt() can neither fail nor overflow. Leading zeros
    // are accepted, so "075" is 75.
    return text.toInt();
}

// Leaves `waitSeconds` unset when the query has no wait. The largest value accepted is 75; "0",
// "76" and an empty value give 400.
std::optional<WebRefusal> readWait(const HttpRequest& request, WebCall& call) {
    const QByteArray* wait = queryValue(request, "wait");
    if (wait == nullptr)
        return std::nullopt;
    const std::optional<int> seconds = smallNumber(*wait, 3);
    if (!seconds || *seconds < 1 || *seconds > kLongestWaitSeconds)
        return refusal(400, "bad_wait");
    call.waitSeconds = seconds;
    return std::nullopt;
}

// month=YYYY-MM or days=N, and by=entry|host|day, as `kestro --usage` takes them; the command
// checks their values and answers 400 for what it refuses.
std::optional<WebRefusal> readUsage(const HttpRequest& request, WebCall& call) {
    call.usageArguments = {QStringLiteral("--usage")};
    const QByteArray* month = queryValue(request, "month");
    const QByteArray* days = queryValue(request, "days");
    const QByteArray* by = queryValue(request, "by");
    constexpr qsizetype kLongestArgument = 16;
    // The values become command arguments, so one that starts with '-' is refused: it could be
    // taken for another option.
    for (const QByteArray* value : {month, days, by}) {
        if (value != nullptr &&
            (value->isEmpty() || value->size() > kLongestArgument || value->startsWith('-')))
            return refusal(400, "bad_usage_query");
    }
    if (month && days)
        return refusal(400, "bad_usage_query");
    if (month)
        call.usageArguments << QStringLiteral("--month") << QString::fromLatin1(*month);
    if (days)
        call.usageArguments << QStringLiteral("--days") << QString::fromLatin1(*days);
    if (by)
        call.usageArguments << QStringLiteral("--by") << QString::fromLatin1(*by);
    // With this last argument, days=7&by=host has become --usage --days 7 --by host --json.
    call.usageArguments << QStringLiteral("--json");
    return std::nullopt;
}

// Nullopt covers broken JSON as well as valid JSON that is not an object, such as an array.
// `emptyIsObject` lets a blank body stand for {}.
std::optional<QJsonObject> jsonObject(const QByteArray& body, bool emptyIsObject) {
    if (body.trimmed().isEmpty())
        return emptyIsObject ? std::optional<QJsonObject>(QJsonObject{}) : std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Checks the fields the route needs and copies them into `call`. A disconnect needs none, so only
// its body may be empty.
std::optional<WebRefusal> readBody(const HttpRequest& request, WebCall& call) {
    const std::optional<QJsonObject> body =
        jsonObject(request.body, call.route == Route::Disconnect);
    if (!body)
        return refusal(400, "bad_request");
    if (call.route == Route::Switch) {
        const QJsonValue on = body->value(QStringLiteral("on"));
        if (!on.isBool())
            return refusal(400, "bad_request");
        // A switch is rewritten to the plain route it stands for, so later steps deal with Connect
        // and Disconnect only. Switching on goes on to the entry check below, while switching off
        // needs nothing more. The string "true" is no bool and was refused above.
        call.route = on.toBool() ? Route::Connect : Route::Disconnect;
        if (!on.toBool())
            return std::nullopt;
    }
    if (call.route == Route::Connect) {
        const QJsonValue entry = body->value(QStringLiteral("entry"));
        if (!entry.isString() || entry.toString().isEmpty() ||
            entry.toString().size() > kLongestEntryName)
            return refusal(400, "bad_request");
        call.entry = entry.toString();
    } else if (call.route == Route::Pair) {
        const QJsonValue token = body->value(QStringLiteral("token"));
        if (!token.isString() || token.toString().isEmpty())
            return refusal(400, "bad_request");
        call.pairToken = token.toString().toLatin1();
    }
    return std::nullopt;
}

// A bearer token wins over the cookie. The scheme matches in upper or lower case, but the token
// keeps its own, because only a copy of the prefix is lowered. "Bearer" with nothing after it
// falls back to the cookie.
QByteArray sentToken(const HttpRequest& request) {
    const QByteArray authorization = request.header("Authorization").trimmed();
    constexpr QByteArrayView kBearer = "bearer ";
    if (authorization.size() > kBearer.size() &&
        authorization.left(kBearer.size()).toLower() == kBearer)
        return authorization.mid(kBearer.size()).trimmed();
    return cookieValue(request.header("Cookie"), kTokenCookie);
}

}  // namespace

// Pair is exempt because its token comes in the body and is checked when the route is served. The
// switch has no default, so a compiler can warn of an unlisted route, and such a route would need
// a token.
bool needsToken(Route route) {
    switch (route) {
        case Route::Page:
        case Route::Script:
        case Route::Style:
        case Route::Icon:
        case Route::Health:
        case Route::Pair:
            return false;
        case Route::State:
        case Route::Connect:
        case Route::Disconnect:
        case Route::Switch:
        case Route::Events:
        case Route::Usage:
        case Route::Metrics:
            break;
    }
    return true;
}

bool prefersGerman(const QByteArray& acceptLanguage) {
    double german = 0;
    double english = 0;
    for (const QByteArray& item : acceptLanguage.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        const QByteArray tag = parts.first().trimmed().toLower();
        double quality = 1;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts[i].trimmed();
            if (parameter.startsWith("q=")) {
                bool numeric = false;
                // A quality that is no number or lies outside 0 to 1 counts as 0.
                quality = parameter.mid(2).toDouble(&numeric);
                if (!numeric || quality < 0 || quality > 1)
                    quality = 0;
            }
        }
        const QByteArray language = tag.split('-').first();
        // The first mention of a language counts: a later one with a higher quality is ignored.
        if (language == "de" && german == 0 && quality > english)
            german = quality;
        else if (language == "en" && english == 0)
            english = quality;
    }
    return german > english;
}

// Splits at the first '=', so a value may contain more of them, and the first cookie of that name
// wins. An empty value and a missing cookie look the same to the caller.
QByteArray cookieValue(const QByteArray& cookieHeader, const QByteArray& name) {
    for (const QByteArray& pair : cookieHeader.split(';')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals > 0 && pair.left(equals).trimmed() == name)
            return pair.mid(equals + 1).trimmed();
    }
    return {};
}

std::variant<WebCall, WebRefusal> readWebCall(const HttpRequest& request, const HostRules& hosts,
                                              qsizetype maxHeaderBytes) {
    if (request.headerBytes > maxHeaderBytes)
        return refusal(431, "headers_too_large");
    // HTTP/1.1 has one Host; with two, what the browser and the proxies believe may differ.
    const auto hostFields = std::count_if(
        request.headers.begin(), request.headers.end(),
        [](const auto& field) { return field.first.compare("Host", Qt::CaseInsensitive) == 0; });
    if (hostFields > 1)
        return refusal(400, "bad_request");
    // The empty reason code makes this answer go out without a body.
    if (!hostAllowed(request, hosts))
        return refusal(421, "");
    const RouteRow* row = nullptr;
    for (const RouteRow& candidate : kRoutes) {
        if (request.path == candidate.path)
            row = &candidate;
    }
    if (row == nullptr)
        return refusal(404, "not_found");
    if (request.method != row->method)
        return refusal(405, "method_not_allowed", {{"Allow", row->method}});
    if (request.bodyTooLarge)
        return refusal(413, "body_too_large");
    WebCall call;
    call.route = row->route;
    call.german = prefersGerman(request.header("Accept-Language"));
    call.token = sentToken(request);
    if (request.method == "POST") {
        // An HTML form cannot send application/json, so a page of another site needs a CORS
        // preflight before such a POST.
        if (!isJson(request.header("Content-Type")))
            return refusal(415, "unsupported_media_type");
        if (!originMatches(request))
            return refusal(403, "cross_origin");
        // The body is read before the wait, because it may turn a Switch into a Connect or
        // Disconnect, and those two take ?wait=.
        if (std::optional<WebRefusal> bad = readBody(request, call))
            return *bad;
    }
    if (call.route == Route::Connect || call.route == Route::Disconnect) {
        if (std::optional<WebRefusal> bad = readWait(request, call))
            return *bad;
    }
    if (call.route == Route::Usage) {
        if (std::optional<WebRefusal> bad = readUsage(request, call))
            return *bad;
    }
    return call;
}

}  // namespace kestro

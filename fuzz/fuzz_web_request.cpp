// The web front's reading of a request: the route, the Host and Origin rules, the query, the
// JSON body, the language, the device token in the Authorization header or the cookie, and the
// token's check.
//
// Input: a request as text: "METHOD PATH[?QUERY]", header lines "Name: value", an empty line,
// the body. The connection reached 127.0.0.1; the query is split at '&' and '='.
#include "fuzz_support.h"
#include "web/device_token.h"
#include "web/request_rules.h"

#include <cstdlib>

using namespace kestro;

namespace {

HttpRequest requestOf(const QByteArray& input) {
    HttpRequest request;
    request.localIp = QStringLiteral("127.0.0.1");
    request.peerIp = QStringLiteral("127.0.0.2");
    const qsizetype split = input.indexOf("\n\n");
    const QByteArray head = split < 0 ? input : input.left(split);
    request.body = split < 0 ? QByteArray() : input.mid(split + 2);
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.first().split(' ');
    request.method = first.value(0);
    const QByteArray target = first.value(1);
    const qsizetype question = target.indexOf('?');
    request.path = question < 0 ? target : target.left(question);
    if (question >= 0) {
        for (const QByteArray& pair : target.mid(question + 1).split('&')) {
            const qsizetype equals = pair.indexOf('=');
            request.query.emplace_back(equals < 0 ? pair : pair.left(equals),
                                       equals < 0 ? QByteArray() : pair.mid(equals + 1));
        }
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.emplace_back(lines[i].left(colon), lines[i].mid(colon + 1).trimmed());
    }
    request.headerBytes = head.size();
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const HttpRequest request = requestOf(input);
    static const HostRules hosts{{QStringLiteral("localhost"), QStringLiteral("gateway.test")}};
    constexpr qsizetype kMaxHeaderBytes = 512;
    const std::variant<WebCall, WebRefusal> read = readWebCall(request, hosts, kMaxHeaderBytes);

    if (const auto* refusal = std::get_if<WebRefusal>(&read)) {
        if (refusal->status < 400 || refusal->status > 431)
            std::abort();
        // Only a refused Host goes without a body; a 405 names the method that is allowed.
        if (refusal->error.isEmpty() != (refusal->status == 421))
            std::abort();
    } else {
        const WebCall& call = std::get<WebCall>(read);
        if (request.headerBytes > kMaxHeaderBytes)
            std::abort();
        if (call.route == Route::Connect &&
            (call.entry.isEmpty() || call.entry.size() > kLongestEntryName))
            std::abort();
        if (call.waitSeconds && (*call.waitSeconds < 1 || *call.waitSeconds > kLongestWaitSeconds))
            std::abort();
        if (call.route == Route::Usage &&
            (call.usageArguments.value(0) != QStringLiteral("--usage") ||
             call.usageArguments.last() != QStringLiteral("--json")))
            std::abort();
        if ((call.route == Route::Connect || call.route == Route::Disconnect ||
             call.route == Route::Pair) &&
            request.method != "POST")
            std::abort();
    }

    // A token is taken only when it is the one its name has under the key.
    static const DeviceTokens tokens({QByteArray(32, '\x5a')});
    for (const QByteArray& token : {request.header("Authorization").mid(7),
                                    cookieValue(request.header("Cookie"), kTokenCookie)}) {
        const qsizetype dot = token.lastIndexOf('.');
        const QString name = QString::fromLatin1(token.left(dot));
        const bool issued =
            dot > 0 && DeviceTokens::isDeviceName(name) && tokens.tokenFor(name) == token;
        if (tokens.accepts(token) != issued)
            std::abort();
    }
    static_cast<void>(prefersGerman(request.header("Accept-Language")));
    return 0;
}

/*
 * Answers the web front's HTTP requests and keeps its open event streams up to date with the
 * uplink server. A request passes the admission filter, readWebCall() and the token check before
 * serve() picks its handler. Connects and disconnects become Operation objects in `operations_`;
 * they run later from the event loop, answer their request at most once and report their steps to
 * the streams. The state comes from stateJson(), cached as text per language, and broadcastState()
 * compares these texts so that an unchanged state is not sent again.
 */
#include "web/web_front.h"

#include "backends/connection_backend.h"
#include "server/refusal_text.h"
#include "server/uplink_server.h"
#include "usage/usage_command.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace kestro {

namespace {

constexpr qint64 kMsPerSecond = 1000;

QByteArray resource(const QString& name) {
    QFile file(QStringLiteral(":/web/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The page with its language and its texts filled in. The texts go into a JSON data block,
// where "<" is written as \u003c so that no text can end the block.
QByteArray renderPage(const QByteArray& page, const QByteArray& texts, bool german) {
    const QString language = german ? QStringLiteral("de") : QStringLiteral("en");
    const QJsonObject all = QJsonDocument::fromJson(texts).object();
    QByteArray own = QJsonDocument(all.value(language).toObject()).toJson(QJsonDocument::Compact);
    own.replace("<", "\\u003c");
    QByteArray out = page;
    out.replace("{{lang}}", language.toLatin1());
    out.replace("{{texts}}", own);
    return out;
}

QString utcText(qint64 utcMs) {
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).toString(Qt::ISODate);
}

QString localDayText(qint64 utcMs) {
    return QDateTime::fromMSecsSinceEpoch(utcMs).date().toString(Qt::ISODate);
}

// JSON integers are exact up to 2^63 - 1; a count beyond stops there.
qint64 jsonCount(quint64 count) {
    return static_cast<qint64>(std::min<quint64>(count, std::numeric_limits<qint64>::max()));
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A label value of the Prometheus text format.
QByteArray labelValue(const QString& text) {
    QByteArray out;
    for (const char c : text.toUtf8()) {
        // The format quotes label values, so a backslash or a quote gets a backslash in front, and
        // a line break becomes a backslash and an n. The name a"b is written a\"b.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? QByteArray("\\n") : QByteArray(1, c);
    }
    return out;
}

struct RefusalAnswer {
    int status = 409;
    QJsonObject body;
    HttpFields headers;
};

// Maps a server refusal to a status and a JSON body in the language of `msg`. The first two
// reasons return early with short texts of their own; the others share the wording of
// refusalText() at the end.
RefusalAnswer refusalAnswer(const Catalogue& msg, const Refusal& refusal, const QString& address) {
    RefusalAnswer answer;
    QJsonObject& body = answer.body;
    // Rounds up, so that a client that waits as told does not come back too early: 1 ms gives 1,
    // 1500 ms gives 2 and 2000 ms gives 2.
    const qint64 retrySeconds = (refusal.waitMs + kMsPerSecond - 1) / kMsPerSecond;
    switch (refusal.reason) {
        case Refusal::Reason::AlreadyActive:
            answer.status = 409;
            body[QStringLiteral("error")] = QStringLiteral("already_active");
            body[QStringLiteral("entry")] = refusal.entry;
            body[QStringLiteral("message")] =
                QLatin1Char('\'') + refusal.entry + QLatin1Char('\'') + msg.alreadyActiveSuffix;
            return answer;
        case Refusal::Reason::NoSuchEntry:
            answer.status = 404;
            body[QStringLiteral("error")] = QStringLiteral("no_such_entry");
            body[QStringLiteral("message")] = msg.noSuchConnection;
            return answer;
        case Refusal::Reason::VolumeUsedUp:
            answer.status = 403;
            body[QStringLiteral("error")] = QStringLiteral("volume_used_up");
            body[QStringLiteral("used_bytes")] = jsonCount(refusal.usedBytes);
            body[QStringLiteral("limit_bytes")] = jsonCount(refusal.limitBytes);
            body[QStringLiteral("next_month_start")] = localDayText(refusal.nextMonthUtcMs);
            break;
        case Refusal::Reason::DialLimitPerAddress:
        case Refusal::Reason::DialLimitTotal:
        case Refusal::Reason::Backoff:
            answer.status = 429;
            body[QStringLiteral("error")] = refusal.reason == Refusal::Reason::Backoff
                                                ? QStringLiteral("backoff")
                                            : refusal.reason == Refusal::Reason::DialLimitTotal
                                                ? QStringLiteral("dial_limit_total")
                                                : QStringLiteral("dial_limit_address");
            body[QStringLiteral("retry_after_seconds")] = retrySeconds;
            answer.headers.emplace_back("Retry-After", QByteArray::number(retrySeconds));
            break;
    }
    // The datagram wire's words without the prefix that lets old clients recognise them.
    QString text = refusalText(msg, refusal, address);
    if (text.startsWith(msg.dialRefusedPrefix))
        text.remove(0, msg.dialRefusedPrefix.size());
    body[QStringLiteral("message")] = text;
    if (!refusal.entry.isEmpty())
        body[QStringLiteral("entry")] = refusal.entry;
    return answer;
}

}  // namespace

// One connect or disconnect that the web started: it answers its request (at once, or with
// the result when the request asked to wait) and tells every event stream of each step.
struct WebFront::Operation : public OperationObserver {
    Operation(WebFront& owner, quint64 number, const WebCall& call, const QString& address)
        : front(owner),
          id(number),
          isConnect(call.route == Route::Connect),
          entry(call.entry),
          requester(address),
          german(call.german),
          waitSeconds(call.waitSeconds) {}

    WebFront& front;
    quint64 id;
    bool isConnect;
    QString entry;
    QString requester;
    bool german;
    // Unset when the request did not ask to wait; runOperation() then queues an early 202.
    std::optional<int> waitSeconds;
    HttpExchange* waiter = nullptr;  // the request, until it has its answer
    std::unique_ptr<TimerHandle> deadline;
    // True only while runOperation() is inside the server's call, so an operation still in the
    // queue is not shown in the state.
    bool running = false;
    bool userBeingAsked = false;
    int countdownSeconds = 0;
    // Set by dialFailed() for connectEnded() to use, so the reason has to arrive before the end.
    // Empty when none was given.
    QString failure;

    // The fields that tie the progress events and the final answer to this operation. The entry is
    // left out for a disconnect, which names none.
    QJsonObject base() const {
        QJsonObject json{{QStringLiteral("id"), static_cast<qint64>(id)},
                         {QStringLiteral("operation"),
                          isConnect ? QStringLiteral("connect") : QStringLiteral("disconnect")}};
        if (isConnect)
            json[QStringLiteral("entry")] = entry;
        return json;
    }
    // Sends one progress event to the streams, built separately for each language in use. Values
    // from `extra` replace those of base(), so when a refusal names the active entry, that one is
    // shown and not the requested one.
    void report(const QString& step, const EventData& extra = {}) {
        front.stateChanged();
        front.broadcast("progress", [&](const Catalogue& msg) {
            QJsonObject json = base();
            json[QStringLiteral("step")] = step;
            if (extra) {
                const QJsonObject more = extra(msg);
                for (auto it = more.begin(); it != more.end(); ++it)
                    json[it.key()] = it.value();
            }
            return json;
        });
    }
    // The final answer, when the request still waits for one.
    void finish(int status, QJsonObject json, HttpFields headers = {}) {
        if (waiter == nullptr)
            return;
        // A refusal's own `entry` (the active one) stays.
        const QJsonObject head = base();
        for (auto it = head.begin(); it != head.end(); ++it) {
            if (!json.contains(it.key()))
                json[it.key()] = it.value();
        }
        // Taking the exchange out first makes this the only answer: later calls, such as the
        // deadline's or the queued 202, find no waiter and return.
        HttpExchange* exchange = std::exchange(waiter, nullptr);
        deadline.reset();
        front.answerJson(*exchange, status, json, std::move(headers));
    }
    // A disconnect's end: its result, and `text` in each listener's language. Every end but a
    // hang-up is a refusal, whose error code is its result.
    void endWith(int status, const QString& result, QString Catalogue::*text) {
        // `text` is a member pointer and not a string, so that the wording can be taken from each
        // listener's own catalogue.
        report(QStringLiteral("ended"), [&](const Catalogue& msg) {
            return QJsonObject{{QStringLiteral("result"), result},
                               {QStringLiteral("message"), msg.*text}};
        });
        QJsonObject json{{QStringLiteral("result"), result},
                         {QStringLiteral("message"), front.messages(german).*text}};
        if (status != 200)
            json[QStringLiteral("error")] = result;
        finish(status, json);
    }

    void connecting(const QString& name) override {
        report(QStringLiteral("connecting"), [&](const Catalogue& msg) {
            return QJsonObject{{QStringLiteral("message"),
                                msg.connectingWith + QLatin1Char('\'') + name + QLatin1Char('\'')}};
        });
        front.broadcastState();
    }
    void refused(const Refusal& refusal) override {
        report(QStringLiteral("refused"),
               [&](const Catalogue& msg) { return refusalAnswer(msg, refusal, requester).body; });
        RefusalAnswer answer = refusalAnswer(front.messages(german), refusal, requester);
        finish(answer.status, answer.body, answer.headers);
    }
    void dialState(quint32 state) override {
        report(QStringLiteral("state"), [&](const Catalogue& msg) {
            return QJsonObject{{QStringLiteral("state"), static_cast<qint64>(state)},
                               {QStringLiteral("state_text"), front.stateText(msg, state)}};
        });
        front.broadcastState();
    }
    void dialFailed(const QString& reason) override { failure = reason; }
    // Ends a connect with 200, or with 502 when the line did not come up. Without a reason from
    // dialFailed() the general failure text is used.
    void connectEnded(ConnectResult result) override {
        const Catalogue& msg = front.messages(german);
        if (result == ConnectResult::Connected) {
            report(QStringLiteral("connected"), [&](const Catalogue& any) {
                return QJsonObject{{QStringLiteral("message"), any.webStateConnected}};
            });
            finish(200, {{QStringLiteral("result"), QStringLiteral("connected")},
                         {QStringLiteral("message"), msg.webStateConnected}});
            return;
        }
        const QString reason = failure.isEmpty() ? msg.connectionFailed : failure;
        report(QStringLiteral("failed"), [&](const Catalogue&) {
            return QJsonObject{{QStringLiteral("message"), reason}};
        });
        finish(502, {{QStringLiteral("result"), QStringLiteral("failed")},
                     {QStringLiteral("error"), QStringLiteral("dial_failed")},
                     {QStringLiteral("message"), reason}});
    }
    // Keeps the question and its countdown for addOperations(), so that a page opened meanwhile
    // sees them in its first state.
    void askingUser(int seconds) override {
        userBeingAsked = true;
        countdownSeconds = seconds;
        report(QStringLiteral("asking_user"), [&](const Catalogue&) {
            return QJsonObject{{QStringLiteral("countdown_seconds"), seconds}};
        });
        front.broadcastState();
    }
    void userAnswered(bool hangUp) override {
        userBeingAsked = false;
        report(QStringLiteral("user_answered"), [&](const Catalogue&) {
            return QJsonObject{{QStringLiteral("hang_up"), hangUp}};
        });
    }
    // Only a completed hang-up is a 200. Three of the other ends share the text
    // `disconnectDenied`, and the result code tells them apart.
    void disconnectEnded(HangUpResult result) override {
        switch (result) {
            case HangUpResult::Disconnected:
                return endWith(200, QStringLiteral("disconnected"), &Catalogue::disconnected);
            case HangUpResult::UserRefused:
                return endWith(409, QStringLiteral("refused_by_user"),
                               &Catalogue::disconnectDenied);
            case HangUpResult::LineBusy:
                return endWith(409, QStringLiteral("line_busy"), &Catalogue::disconnectDenied);
            case HangUpResult::NoActiveConnection:
                return endWith(409, QStringLiteral("no_active_connection"),
                               &Catalogue::noActiveConnection);
            case HangUpResult::AnotherInProgress:
                return endWith(409, QStringLiteral("hang_up_in_progress"),
                               &Catalogue::disconnectDenied);
        }
    }
};

// `tokens_` is made from `settings_.keys` and not from the parameter, which has been moved from.
// Members are initialised in the order of their declaration, so `settings_` must be declared
// before `tokens_`.
WebFront::WebFront(Program& program, UplinkServer& server, WebSettings settings)
    : program_(program),
      server_(server),
      settings_(std::move(settings)),
      limits_(webLimits()),
      tokens_(settings_.keys),
      english_(loadMessages(true)),
      german_(loadMessages(false)) {
    const QByteArray page = resource(QStringLiteral("index.html"));
    const QByteArray texts = resource(QStringLiteral("texts.json"));
    pageEnglish_ = renderPage(page, texts, false);
    pageGerman_ = renderPage(page, texts, true);
    script_ = resource(QStringLiteral("app.js"));
    style_ = resource(QStringLiteral("app.css"));
    icon_ = resource(QStringLiteral("icon.svg"));
    // Comes last, so that a notice from the server finds the texts and pages ready.
    server_.subscribe(*this);
}

// Stops the server's notices first. Then it clears the callbacks of open streams and of requests
// still waiting, because these capture this front and would use it after its end.
WebFront::~WebFront() {
    server_.unsubscribe(*this);
    for (Stream& stream : streams_)
        stream.exchange->onGone = nullptr;
    for (auto& [id, operation] : operations_) {
        if (operation->waiter != nullptr)
            operation->waiter->onGone = nullptr;
    }
}

void WebFront::handle(HttpExchange& exchange) {
    const HttpRequest& request = exchange.request();
    // Peers that `admits` turns away get no HTTP answer at all. When no filter is set, the request
    // goes straight on to the rules.
    if (admits && !admits(request.peerIp, request.localIp)) {
        exchange.drop();
        return;
    }
    const std::variant<WebCall, WebRefusal> read =
        readWebCall(request, settings_.hosts, limits_.maxHeaderBytes);
    if (const auto* refusal = std::get_if<WebRefusal>(&read)) {
        refuse(exchange, *refusal, prefersGerman(request.header("Accept-Language")));
        return;
    }
    const WebCall& call = std::get<WebCall>(read);
    // tokenAccepted() has already answered when it returns false, so nothing more may be sent.
    if (needsToken(call.route) && !tokenAccepted(exchange, call, call.token))
        return;
    serve(exchange, call);
}

void WebFront::serve(HttpExchange& exchange, const WebCall& call) {
    switch (call.route) {
        case Route::Page:
        case Route::Script:
        case Route::Style:
        case Route::Icon:
            serveAsset(exchange, call);
            return;
        case Route::Health:
            answer(exchange, {200, "text/plain; charset=utf-8", "ok\n", {}}, true);
            return;
        case Route::State:
            answer(exchange, {200, "application/json; charset=utf-8", stateBody(call.german), {}},
                   true);
            return;
        case Route::Connect:
        case Route::Disconnect:
        case Route::Switch:
            startOperation(exchange, call);
            return;
        case Route::Events:
            openStream(exchange, call);
            return;
        case Route::Usage:
            serveUsage(exchange, call);
            return;
        case Route::Metrics:
            serveMetrics(exchange);
            return;
        case Route::Pair:
            servePair(exchange, call);
            return;
    }
}

// Adds the common headers to a complete answer; openStream() sets its own, because a stream starts
// differently. With `api` the answer may not be stored at all, since it shows the state of a
// moment. Assets may be kept, but a browser has to revalidate them before it uses them again.
void WebFront::answer(HttpExchange& exchange, HttpResponse response, bool api) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", api ? "no-store" : "no-cache");
    exchange.respond(response);
}

void WebFront::answerJson(HttpExchange& exchange, int status, const QJsonObject& json,
                          HttpFields headers) {
    answer(exchange,
           {status, "application/json; charset=utf-8", compact(json) + '\n', std::move(headers)},
           true);
}

// The message is the same whichever rule was broken, and the reason code says which one. Without a
// code the answer has no body.
void WebFront::refuse(HttpExchange& exchange, const WebRefusal& refusal, bool german) {
    if (refusal.error.isEmpty()) {
        answer(exchange, {refusal.status, {}, {}, refusal.headers}, true);
        return;
    }
    answerJson(exchange, refusal.status,
               {{QStringLiteral("error"), QString::fromLatin1(refusal.error)},
                {QStringLiteral("message"), messages(german).webBadRequest}},
               refusal.headers);
}

// Tells how long an address is still shut out, or nullopt when it may try. The window starts with
// the first failure and does not slide: once the limit is reached, the block lasts to the end of
// that window. An expired window is erased here, so the next failure opens a new one.
std::optional<qint64> WebFront::tokenBlockedForMs(const QString& address) {
    const auto found = tokenFailures_.find(address);
    if (found == tokenFailures_.end())
        return std::nullopt;
    // The monotonic clock keeps a change of the system time from ending or stretching a block.
    const qint64 now = program_.rt.time.monotonicMs();
    const qint64 end = found->second.windowStartMs + kTokenFailureWindowMs;
    if (now >= end) {
        tokenFailures_.erase(found);
        return std::nullopt;
    }
    if (found->second.count < kTokenFailuresPerWindow)
        return std::nullopt;
    return end - now;
}

// Relies on tokenBlockedForMs() having run just before: that drops an expired window, so a count
// found here belongs to a live one.
void WebFront::countTokenFailure(const QString& address) {
    const qint64 now = program_.rt.time.monotonicMs();
    auto found = tokenFailures_.find(address);
    if (found == tokenFailures_.end()) {
        // Keeps the map from growing without bound: when it is full, the address with the oldest
        // window makes room, and its count is forgotten.
        if (tokenFailures_.size() >= kTokenFailureAddresses) {
            const auto oldest = std::min_element(
                tokenFailures_.begin(), tokenFailures_.end(), [](const auto& a, const auto& b) {
                    return a.second.windowStartMs < b.second.windowStartMs;
                });
            tokenFailures_.erase(oldest);
        }
        found = tokenFailures_.emplace(address, TokenFailures{now, 0}).first;
    }
    ++found->second.count;
}

// Returns true, or answers the request itself and returns false. Without keys there is nothing to
// check. While an address is blocked even a right token gets 429, and such attempts are not
// counted. A missing token counts as a wrong one, and a right one does not clear earlier failures.
bool WebFront::tokenAccepted(HttpExchange& exchange, const WebCall& call, const QByteArray& token) {
    if (!tokens_.required())
        return true;
    const Catalogue& msg = messages(call.german);
    const QString& address = exchange.request().peerIp;
    if (const std::optional<qint64> blockedMs = tokenBlockedForMs(address)) {
        const qint64 seconds = (*blockedMs + kMsPerSecond - 1) / kMsPerSecond;
        answerJson(
            exchange, 429,
            {{QStringLiteral("error"), QStringLiteral("too_many_failures")},
             {QStringLiteral("retry_after_seconds"), seconds},
             {QStringLiteral("message"), msg.webTooManyFailures.arg(msg.waitSeconds.arg(seconds))}},
            {{"Retry-After", QByteArray::number(seconds)}});
        return false;
    }
    if (tokens_.accepts(token))
        return true;
    countTokenFailure(address);
    answerJson(exchange, 401,
               {{QStringLiteral("error"), QStringLiteral("not_paired")},
                {QStringLiteral("message"), msg.webNotPaired}},
               {{"WWW-Authenticate", "Bearer"}});
    return false;
}

void WebFront::serveAsset(HttpExchange& exchange, const WebCall& call) {
    switch (call.route) {
        case Route::Page:
            // The page differs by language under one path, so caches are told to keep copies apart
            // by Accept-Language.
            answer(exchange,
                   {200,
                    "text/html; charset=utf-8",
                    call.german ? pageGerman_ : pageEnglish_,
                    {{"Vary", "Accept-Language"}}},
                   false);
            return;
        case Route::Script:
            answer(exchange, {200, "text/javascript; charset=utf-8", script_, {}}, false);
            return;
        case Route::Style:
            answer(exchange, {200, "text/css; charset=utf-8", style_, {}}, false);
            return;
        default:
            answer(exchange, {200, "image/svg+xml", icon_, {}}, false);
            return;
    }
}

// Trades the token in the body for a cookie, so that the browser sends it with later requests by
// itself. A wrong token counts towards the block of its address. Without keys the answer is a
// plain 204 with no cookie.
void WebFront::servePair(HttpExchange& exchange, const WebCall& call) {
    if (tokens_.required() && !tokenAccepted(exchange, call, call.pairToken))
        return;
    HttpFields headers;
    if (tokens_.required()) {
        constexpr int kCookieSeconds = 400 * 24 * 3600;  // the longest a browser keeps one
        // The token can go into the header unescaped: having been accepted, it holds only name
        // characters, a dot and base64url, none of which ends a cookie value. HttpOnly hides it
        // from the page's scripts.
        QByteArray cookie =
            QByteArray(kTokenCookie) + '=' + call.pairToken +
            "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(kCookieSeconds);
        // A browser would not send a Secure cookie back over plain HTTP, so the attribute is left
        // out there.
        if (exchange.request().secure)
            cookie += "; Secure";
        headers.emplace_back("Set-Cookie", cookie);
    }
    answer(exchange, {204, {}, {}, headers}, true);
}

// Hands the query to answerUsageCommand() as command arguments and collects the output in `body`.
// A status other than 0 turns into 400 with the command's own message, and whatever was written to
// `body` is dropped.
void WebFront::serveUsage(HttpExchange& exchange, const WebCall& call) {
    const Catalogue& msg = messages(call.german);
    if (settings_.usageDatabase.isEmpty()) {
        answerJson(exchange, 503,
                   {{QStringLiteral("error"), QStringLiteral("no_usage_record")},
                    {QStringLiteral("message"), msg.webNoUsageRecord}});
        return;
    }
    const UsageCommandContext context{
        QDateTime::fromMSecsSinceEpoch(program_.rt.time.utcMs()).toLocalTime(),
        settings_.usageDatabase, settings_.limits};
    QByteArray body;
    const UsageCommandResult result = answerUsageCommand(
        call.usageArguments, msg, context, [&](QStringView text) { body += text.toUtf8(); });
    if (result.status != 0) {
        answerJson(exchange, 400,
                   {{QStringLiteral("error"), QStringLiteral("bad_usage_query")},
                    {QStringLiteral("message"), result.err.trimmed()}});
        return;
    }
    answer(exchange, {200, "application/json; charset=utf-8", body, {}}, true);
}

// Writes the metrics as text. Uplink and usage are read once at the start, so that the samples
// agree with each other. The samples of a family follow its HELP and TYPE lines without a gap, as
// the format asks.
void WebFront::serveMetrics(HttpExchange& exchange) {
    const QStringList entries = server_.entries();
    const std::optional<UplinkState> uplink = server_.uplink();
    const std::optional<UsageNow> usage = server_.usage();
    QByteArray out;
    const auto family = [&](const char* name, const char* type, const char* help) {
        out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    };
    const auto sample = [&](const char* name, const QByteArray& labels, quint64 value) {
        out += QByteArray(name) + '{' + labels + "} " + QByteArray::number(value) + '\n';
    };
    const auto entryLabel = [](const QString& entry) {
        return "entry=\"" + labelValue(entry) + '"';
    };
    // At most one session is known at a time; for other entries this is null and their byte
    // counters read 0. The pointer is into the local `usage`.
    const auto sessionOf = [&](const QString& entry) -> const UsageNow* {
        return usage && usage->entry == entry ? &*usage : nullptr;
    };
    family("kestro_uplink_up", "gauge", "Whether the entry's line is connected (1) or not (0).");
    for (const QString& entry : entries) {
        const bool up = uplink && uplink->entry == entry && uplink->state == ConnState::Connected;
        sample("kestro_uplink_up", entryLabel(entry), up ? 1 : 0);
    }
    family("kestro_uplink_receive_bytes_total", "counter",
           "Bytes received by the entry's current session.");
    for (const QString& entry : entries) {
        const UsageNow* session = sessionOf(entry);
        sample("kestro_uplink_receive_bytes_total", entryLabel(entry),
               session ? session->bytesReceived : 0);
    }
    family("kestro_uplink_transmit_bytes_total", "counter",
           "Bytes sent by the entry's current session.");
    for (const QString& entry : entries) {
        const UsageNow* session = sessionOf(entry);
        sample("kestro_uplink_transmit_bytes_total", entryLabel(entry),
               session ? session->bytesSent : 0);
    }
    family("kestro_dials_total", "counter",
           "Connect requests since the server started, by how they ended.");
    // The order must follow the numeric values of DialOutcome, because dialEnded() uses them as
    // the index into the same row.
    static constexpr std::array<const char*, 3> kResults{"connected", "failed", "refused"};
    for (const QString& entry : entries) {
        // An entry not dialled yet has no row in `dials_` and shows 0 for each result.
        const auto found = dials_.find(entry);
        for (std::size_t i = 0; i < kResults.size(); ++i) {
            sample("kestro_dials_total", entryLabel(entry) + ",result=\"" + kResults[i] + '"',
                   found == dials_.end() ? 0 : found->second[i]);
        }
    }
    // Without a recorder both limit families are left out altogether. They go by the limits and
    // not by the phonebook, so an entry that the phonebook does not list can appear here.
    if (UsageRecorder* record = server_.usageRecorder()) {
        family("kestro_limit_bytes", "gauge", "The entry's monthly volume limit in bytes.");
        for (const VolumeLimit& limit : record->limits().limits)
            sample("kestro_limit_bytes", entryLabel(limit.entry), limit.bytes);
        family("kestro_month_bytes", "gauge",
               "Bytes sent and received by the entry in the current limit month.");
        for (const VolumeLimit& limit : record->limits().limits)
            sample("kestro_month_bytes", entryLabel(limit.entry), record->monthVolume(limit.entry));
    }
    answer(exchange, {200, "text/plain; version=0.0.4; charset=utf-8", out, {}}, true);
}

QString WebFront::stateText(const Catalogue& msg, quint32 state) const {
    switch (state) {
        case ConnState::OpenPort:
            return msg.webStateOpeningPort;
        case ConnState::PortOpened:
            return msg.webStatePortOpened;
        case ConnState::ConnectDevice:
            return msg.makingConnection;
        case ConnState::DeviceConnected:
            return msg.webStateDeviceConnected;
        case ConnState::Authenticated:
            return msg.webStateAuthenticated;
        case ConnState::Connected:
            return msg.webStateConnected;
        case ConnState::Disconnected:
            return msg.disconnected;
        case ConnState::Authenticate:
        case 25:
            return msg.checkingPassword;
        case 10:
            return msg.authenticating;
        case 33:
            return msg.loggingOnToNetwork;
        default:
            return msg.webStateDialing.arg(state);
    }
}

// Null when there is no line. `now` comes from the caller, so that the times in one state agree.
QJsonValue WebFront::uplinkJson(const Catalogue& msg, qint64 now) const {
    const std::optional<UplinkState> uplink = server_.uplink();
    if (!uplink)
        return QJsonValue::Null;
    QJsonObject line{{QStringLiteral("entry"), uplink->entry},
                     {QStringLiteral("state"), static_cast<qint64>(uplink->state)},
                     {QStringLiteral("state_text"), stateText(msg, uplink->state)},
                     {QStringLiteral("connected"), uplink->state == ConnState::Connected}};
    // The usage may be missing or belong to another entry than the line; the session's fields are
    // then left out rather than set to 0.
    if (const std::optional<UsageNow> usage = server_.usage();
        usage && usage->entry == uplink->entry) {
        line[QStringLiteral("since")] = utcText(now - usage->onlineMs);
        line[QStringLiteral("online_seconds")] = usage->onlineMs / kMsPerSecond;
        line[QStringLiteral("bytes_sent")] = jsonCount(usage->bytesSent);
        line[QStringLiteral("bytes_received")] = jsonCount(usage->bytesReceived);
    }
    return line;
}

// Gives one object per limit, with what has been used and what is left per day. Without a recorder
// the list is empty, not null.
QJsonArray WebFront::limitsJson(qint64 now) const {
    QJsonArray limits;
    UsageRecorder* record = server_.usageRecorder();
    if (record == nullptr)
        return limits;
    const auto [monthStart, nextMonth] = record->limitMonth(now);
    const QDate today = QDateTime::fromMSecsSinceEpoch(now).date();
    const QDate reset = QDateTime::fromMSecsSinceEpoch(nextMonth).date();
    // At least 1, because the allowance is divided by it. From the 10th to a reset on the 15th
    // there are 5 days, today included.
    const qint64 daysLeft = std::max<qint64>(1, today.daysTo(reset));
    for (const VolumeLimit& limit : record->limits().limits) {
        const quint64 used = record->monthVolume(limit.entry);
        // The numbers are unsigned, so a limit already passed must give 0 instead of wrapping
        // around to a huge value.
        const quint64 left = used < limit.bytes ? limit.bytes - used : 0;
        // Rounds to a tenth of a percent: 1 of 3 bytes gives 333 here, shown as 33.3. Multiplying
        // as double avoids an overflow of quint64. The percentage can exceed 100.
        const double tenths =
            std::round(static_cast<double>(used) * 1000.0 / static_cast<double>(limit.bytes));
        limits.append(QJsonObject{
            {QStringLiteral("entry"), limit.entry},
            {QStringLiteral("limit_bytes"), jsonCount(limit.bytes)},
            {QStringLiteral("used_bytes"), jsonCount(used)},
            {QStringLiteral("percent"), tenths / 10.0},
            {QStringLiteral("month_start"), localDayText(monthStart)},
            {QStringLiteral("next_month_start"), reset.toString(Qt::ISODate)},
            {QStringLiteral("days_left"), daysLeft},
            {QStringLiteral("daily_allowance_bytes"),
             jsonCount(left / static_cast<quint64>(daysLeft))},
        });
    }
    return limits;
}

// The dial and the hang-up under way, with the web's operation when it started them.
void WebFront::addOperations(QJsonObject& json) const {
    // These stay null when the dial or the hang-up was started from elsewhere, and the id in the
    // JSON is then null too.
    const Operation* webDial = nullptr;
    const Operation* webHangUp = nullptr;
    for (const auto& [id, operation] : operations_) {
        if (operation->running)
            (operation->isConnect ? webDial : webHangUp) = operation.get();
    }
    const auto idOf = [](const Operation* operation) {
        return operation ? QJsonValue(static_cast<qint64>(operation->id))
                         : QJsonValue(QJsonValue::Null);
    };
    QJsonValue dial = QJsonValue::Null;
    if (const std::optional<QString>& entry = server_.entryBeingDialed())
        dial =
            QJsonObject{{QStringLiteral("entry"), *entry}, {QStringLiteral("id"), idOf(webDial)}};
    json[QStringLiteral("dial")] = dial;
    QJsonValue hangUp = QJsonValue::Null;
    if (server_.disconnectInProgress()) {
        const bool asking = webHangUp && webHangUp->userBeingAsked;
        QJsonObject value{{QStringLiteral("id"), idOf(webHangUp)},
                          {QStringLiteral("asking_user"), asking}};
        if (asking)
            value[QStringLiteral("countdown_seconds")] = webHangUp->countdownSeconds;
        hangUp = value;
    }
    json[QStringLiteral("hang_up")] = hangUp;
}

// Leaves out the sending time, which openStream() and broadcast() add: with it, successive states
// would differ by the time alone and broadcastState() could not skip a repeat.
QJsonObject WebFront::stateJson(const Catalogue& msg) const {
    const qint64 now = program_.rt.time.utcMs();
    QJsonObject json{{QStringLiteral("uplink"), uplinkJson(msg, now)},
                     {QStringLiteral("entries"), QJsonArray::fromStringList(server_.entries())},
                     {QStringLiteral("limits"), limitsJson(now)}};
    addOperations(json);
    return json;
}

// Gives the cached text of a language while neither the generation nor the second has changed; the
// second counts because the online time moves on without any event. The reference points into the
// cache, whose text changes with the next rebuild, so a caller that keeps it must copy.
const QByteArray& WebFront::stateBody(bool german) {
    CachedState& cached = stateCache_[german ? 1 : 0];
    const qint64 second = program_.rt.time.utcMs() / kMsPerSecond;
    if (cached.generation != stateGeneration_ || cached.second != second) {
        cached.body = compact(stateJson(messages(german))) + '\n';
        cached.generation = stateGeneration_;
        cached.second = second;
    }
    return cached.body;
}

// Turns the request into a lasting event stream and sends the whole state first, so a client that
// reconnects can go on without the events it missed. Once `kMaxEventStreams` are open, a further
// request gets 503.
void WebFront::openStream(HttpExchange& exchange, const WebCall& call) {
    if (streams_.size() >= static_cast<std::size_t>(kMaxEventStreams)) {
        answerJson(exchange, 503,
                   {{QStringLiteral("error"), QStringLiteral("too_many_streams")},
                    {QStringLiteral("message"), messages(call.german).webTooManyStreams}},
                   {{"Retry-After", "30"}});
        return;
    }
    HttpResponse head{200, "text/event-stream; charset=utf-8", {}, {}};
    head.headers.emplace_back("X-Content-Type-Options", "nosniff");
    head.headers.emplace_back("Content-Security-Policy",
                              "default-src 'self'; frame-ancestors 'none'");
    head.headers.emplace_back("Referrer-Policy", "no-referrer");
    head.headers.emplace_back("Cache-Control", "no-store");
    exchange.startStream(head);
    HttpExchange* raw = &exchange;
    // Removes the stream when its client has gone; without this, later broadcasts would use an
    // exchange that no longer exists.
    exchange.onGone = [this, raw] {
        std::erase_if(streams_, [raw](const Stream& stream) { return stream.exchange == raw; });
        updateStreamTimers();
    };
    streams_.push_back({raw, call.german});
    QJsonObject snapshot = stateJson(messages(call.german));
    snapshot[QStringLiteral("time_ms")] = program_.rt.time.utcMs();
    // Tells the client to reconnect after 2000 ms. The blank line ends the event, and compact JSON
    // has no line breaks, so one data line is enough.
    exchange.send("retry: 2000\nevent: state\ndata: " + compact(snapshot) + "\n\n");
    updateStreamTimers();
}

// Runs the two timers only while someone listens. It has to be called after a stream is added or
// removed; timers already running are left alone.
void WebFront::updateStreamTimers() {
    if (streams_.empty()) {
        keepAlive_.reset();
        look_.reset();
        return;
    }
    TimeService& time = program_.rt.time;
    if (!keepAlive_) {
        keepAlive_ = time.startTimer(kKeepAliveMs, [this] {
            // A line that starts with a colon is a comment to the client, yet keeps the connection
            // from looking idle. The loop goes over a copy, because onGone erases from `streams_`
            // and would upset the iteration if it ran during a send.
            for (const Stream& stream : std::vector<Stream>(streams_))
                stream.exchange->send(": keep-alive\n\n");
        });
    }
    // The online time moves on without a notice from the server, so the state is also looked at by
    // timer.
    if (!look_)
        look_ = time.startTimer(kStreamLookMs, [this] { broadcastState(); });
}

// Sends one event to the open streams. `data` is called at most once per language, when the first
// stream of that language comes up, and both versions carry the same time.
void WebFront::broadcast(const char* event, const EventData& data) {
    if (streams_.empty())
        return;
    std::optional<QByteArray> english;
    std::optional<QByteArray> german;
    const qint64 now = program_.rt.time.utcMs();
    const auto text = [&](bool inGerman) {
        std::optional<QByteArray>& cached = inGerman ? german : english;
        if (!cached) {
            QJsonObject json = data(messages(inGerman));
            json[QStringLiteral("time_ms")] = now;
            cached = QByteArray("event: ") + event + "\ndata: " + compact(json) + "\n\n";
        }
        return *cached;
    };
    for (const Stream& stream : std::vector<Stream>(streams_))
        stream.exchange->send(text(stream.german));
}

void WebFront::broadcastState() {
    stateChanged();
    if (streams_.empty())
        return;
    // Both texts are copied, since stateBody() returns references into its cache. They are
    // compared with the last broadcast, so a notice that changed nothing visible sends nothing.
    const QByteArray english = stateBody(false);
    const QByteArray german = stateBody(true);
    if (english == lastStateEnglish_ && german == lastStateGerman_)
        return;
    lastStateEnglish_ = english;
    lastStateGerman_ = german;
    broadcast("state", [this](const Catalogue& msg) { return stateJson(msg); });
}

void WebFront::uplinkMayHaveChanged() {
    broadcastState();
}

void WebFront::usageChanged() {
    broadcastState();
}

void WebFront::limitReached(const QString& entry, int percent) {
    stateChanged();
    broadcast("limit", [&](const Catalogue&) {
        return QJsonObject{{QStringLiteral("entry"), entry}, {QStringLiteral("percent"), percent}};
    });
    broadcastState();
}

void WebFront::idleHangUpOffered(int countdownSeconds, int minutes) {
    broadcast("idle", [&](const Catalogue&) {
        return QJsonObject{{QStringLiteral("countdown_seconds"), countdownSeconds},
                           {QStringLiteral("minutes"), minutes}};
    });
}

void WebFront::dialEnded(const QString& entry, DialOutcome outcome) {
    stateChanged();
    // Only entries of the phonebook are counted: a request's name is the requester's choice.
    if (!server_.entries().contains(entry))
        return;
    ++dials_[entry][static_cast<std::size_t>(outcome)];
}

// Registers the operation and returns before it has begun; the exchange stays open until finish()
// answers it. The callbacks hold the id and not a pointer, because the operation may be over when
// they run.
void WebFront::startOperation(HttpExchange& exchange, const WebCall& call) {
    const quint64 id = ++lastOperationId_;
    auto operation = std::make_unique<Operation>(*this, id, call, exchange.request().peerIp);
    Operation& started = *operation;
    operations_.emplace(id, std::move(operation));
    started.waiter = &exchange;
    exchange.onGone = [this, id] {
        if (const auto found = operations_.find(id); found != operations_.end()) {
            found->second->waiter = nullptr;
            found->second->deadline.reset();
        }
    };
    if (call.waitSeconds) {
        // When the time is up the request hears 202 and the operation goes on; its further steps
        // reach the event streams.
        started.deadline = program_.rt.time.startTimer(*call.waitSeconds * 1000, [this, id] {
            if (const auto found = operations_.find(id); found != operations_.end())
                answerAccepted(*found->second);
        });
    }
    // The operation waits cooperatively, serving other events meanwhile: it runs from the
    // event loop, never inside the HTTP service's handling of this request.
    later([this, id] { runOperation(id); });
}

// Queues an action for a later turn of the event loop. One timer serves the whole queue, and the
// actions run in the order they were queued.
void WebFront::later(std::function<void()> action) {
    pending_.push_back(std::move(action));
    if (!pendingTimer_)
        pendingTimer_ = program_.rt.time.startTimer(0, [this] { runPending(); });
}

void WebFront::runPending() {
    std::vector<std::function<void()>> actions;
    // Queue and timer are cleared before the first action runs, because an action may itself wait
    // in the event loop and call later(). What it adds then goes to a new queue with a timer of
    // its own instead of changing the list being walked.
    actions.swap(pending_);
    pendingTimer_.reset();
    for (const std::function<void()>& action : actions)
        action();
}

// The answer holds no more than base() gives: for operation 7 that is "id": 7, its kind and, for a
// connect, the entry. Nothing is sent once the request has its answer.
void WebFront::answerAccepted(Operation& operation) {
    operation.finish(202, {});
}

// Runs one operation to its end; the server's call returns only then, though other events are
// served meanwhile. `operation` stays valid throughout, as only this function erases it from the
// map.
void WebFront::runOperation(quint64 id) {
    const auto found = operations_.find(id);
    if (found == operations_.end())
        return;
    Operation& operation = *found->second;
    operation.running = true;
    stateChanged();
    // What an operation decides before its first wait (a refusal, nothing to hang up) is its
    // answer; otherwise a request that does not wait hears 202 at the next turn of the loop.
    if (!operation.waitSeconds) {
        // Queued before the server is called, since that call may last as long as the dial. A
        // refusal decided at once is sent first, and this 202 then finds no waiter.
        later([this, id] {
            if (const auto again = operations_.find(id); again != operations_.end())
                answerAccepted(*again->second);
        });
    }
    if (operation.isConnect) {
        server_.connect(operation.entry, operation.requester, operation);
    } else {
        server_.disconnect(operation);
    }
    operation.running = false;
    answerAccepted(operation);
    if (operation.waiter != nullptr)
        operation.waiter->onGone = nullptr;
    operations_.erase(id);
    broadcastState();
}

}  // namespace kestro

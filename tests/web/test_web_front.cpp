// The web front on the server's operations, with the simulated service and a fake clock: what
// each request is answered, and what the event streams are told.
#include "fakes/fake_http_service.h"
#include "fakes/server_fixture.h"
#include "fakes/test_main.h"
#include "web/web_front.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

namespace {

// The peer address set here is the one the front sees for each request in these tests:
// notAdmittedIsDropped() turns it away by name, and the dial limit and the wrong tokens are
// counted against it. The host is given as an address although the fixture lists only the name
// localhost, and such requests are answered all the same.
HttpRequest get(const QByteArray& path, HttpFields headers = {}) {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.headers = {{"Host", "127.0.0.1:8080"}};
    // Added after Host, so a caller can add fields but cannot replace the Host that is already
    // there.
    for (auto& field : headers)
        request.headers.push_back(std::move(field));
    request.localIp = QStringLiteral("127.0.0.1");
    request.peerIp = QStringLiteral("127.0.0.7");
    return request;
}

// Starts from get(), so that both methods come from the same peer with the same host. Parameters
// such as wait travel in the query argument; they are not parsed out of the path.
HttpRequest post(const QByteArray& path, const QByteArray& body, HttpFields query = {}) {
    HttpRequest request = get(path, {{"Content-Type", "application/json"}});
    request.method = "POST";
    request.body = body;
    request.query = std::move(query);
    return request;
}

// A body that is no JSON object gives an empty object, so a wrong answer shows up as a failed
// comparison and not as a crash.
QJsonObject json(const HttpResponse& response) {
    return QJsonDocument::fromJson(response.body).object();
}

// The name must match in its exact case and the first match wins. A missing header gives an empty
// value, whose toInt() is 0, so the checks for a Retry-After above 0 also catch its absence.
QByteArray header(const HttpResponse& response, const QByteArray& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return {};
}

// The steps of the progress events in a stream, with their state or result.
QStringList progressSteps(const FakeHttpExchange& stream) {
    // An event reads as its name, a space and its JSON; 9 is the length of "progress ". Data with
    // the step "state" and the state 2 becomes "state 2", and the step "ended" with the result
    // "disconnected" becomes "ended disconnected". A step with neither stands alone.
    QStringList steps;
    for (const QByteArray& event : stream.events()) {
        if (!event.startsWith("progress "))
            continue;
        const QJsonObject data = QJsonDocument::fromJson(event.mid(9)).object();
        QString step = data.value("step").toString();
        if (data.contains("state"))
            step += ' ' + QString::number(data.value("state").toInt());
        if (data.contains("result"))
            step += ' ' + data.value("result").toString();
        steps << step;
    }
    return steps;
}

// The HTTP handler captures this, so a fixture has to stay where it was built. Requests reach the
// front through send(), and whatever depends on a dial or a hang-up is found in the returned
// exchange only after runAWhile() has moved the clock.
struct WebFixture {
    explicit WebFixture(const QByteArray& phonebook = SimBackend::builtInPhonebook(),
                        std::vector<QByteArray> keys = {})
        : server(phonebook) {
        WebSettings settings;
        settings.hosts.names = {QStringLiteral("localhost")};
        // Without keys, the default, requests are answered without a token. tokens() passes one
        // key, and then /api/state wants a token made with it.
        settings.keys = std::move(keys);
        front = std::make_unique<WebFront>(server.program, server.server, settings);
        http.listen(QHostAddress::LocalHost, 8080, webLimits(), std::nullopt,
                    [this](HttpExchange& exchange) { front->handle(exchange); });
    }
    FakeHttpExchange& send(HttpRequest request) { return http.deliver(std::move(request)); }
    // Long enough for a dial of the simulated service, or for a hang-up's countdown.
    void runAWhile() { server.fake.time.advance(20000); }

    // Declared first and so destroyed last: the front is built on this fixture's program and
    // server and has to go before them.
    ServerFixture server;
    FakeHttpService http;
    std::unique_ptr<WebFront> front;
};

}  // namespace

// Each test builds its own WebFixture, so the clock, the operation ids, the counted dials and the
// token failures start afresh. Qt runs refusals() once for each row of refusals_data(), which it
// finds by the name.
class WebFrontTest : public QObject {
    Q_OBJECT
  private slots:
    void connectIsAcceptedAtOnceAndStreamsEachStep();
    void waitingGivesTheResult();
    void refusals_data();
    void refusals();
    void disconnectShowsTheCountdown();
    void aRequesterThatLeavesDoesNotStopTheOperation();
    void streamsAreBounded();
    void tokens();
    void notAdmittedIsDropped();
    void metricsCountTheDials();
    void limitsAndIdleOffersReachTheStreams();
};

void WebFrontTest::connectIsAcceptedAtOnceAndStreamsEachStep() {
    WebFixture web;
    // Opened before the connect request, so that the stream also sees the very first step.
    FakeHttpExchange& stream = web.send(get("/api/events"));
    QVERIFY(stream.streamHead);
    QCOMPARE(stream.streamHead->contentType, QByteArray("text/event-stream; charset=utf-8"));
    // A new stream is told the present state at once, without waiting for something to change.
    QCOMPARE(stream.events().size(), 1);
    QVERIFY(stream.events().first().startsWith("state {"));

    FakeHttpExchange& request = web.send(post("/api/connect", R"({"entry":"Office"})"));
    // Nothing is answered inside the HTTP service's call: the operation runs from the loop.
    QVERIFY(request.answers.empty());
    web.runAWhile();
    QCOMPARE(request.answers.size(), std::size_t{1});
    // Without a wait the answer says only that the operation was accepted; how it ended is told on
    // the stream. The id is 1 because this is the fixture's first operation.
    QCOMPARE(request.answers[0].status, 202);
    QCOMPARE(json(request.answers[0]),
             (QJsonObject{{"id", 1}, {"operation", "connect"}, {"entry", "Office"}}));
    // The whole list is compared, so order and repeats count: state 2 has to appear both before
    // and after state 1.
    QCOMPARE(progressSteps(stream),
             (QStringList{"connecting", "state 2", "state 1", "state 2", "state 3", "state 5",
                          "state 14", "state 8192", "connected"}));
    // A state event has to follow the last progress event, so that a reader of states alone ends
    // up with the line connected and no dial running. The 6 is the length of "state "; if a
    // progress event came last, the cut would leave no valid JSON and the next check would fail.
    const QJsonObject last = QJsonDocument::fromJson(stream.events().last().mid(6)).object();
    QCOMPARE(last.value("uplink").toObject().value("connected").toBool(), true);
    QCOMPARE(last.value("dial"), QJsonValue(QJsonValue::Null));
}

void WebFrontTest::waitingGivesTheResult() {
    WebFixture web;
    // The wait is in seconds. Its 30 are more than the 20 that runAWhile() advances, so the answer
    // has to come from the end of the dial and cannot come from the wait running out.
    FakeHttpExchange& request =
        web.send(post("/api/connect", R"({"entry":"Home"})", {{"wait", "30"}}));
    web.runAWhile();
    QCOMPARE(request.answers.size(), std::size_t{1});
    QCOMPARE(request.answers[0].status, 200);
    QCOMPARE(json(request.answers[0]).value("result").toString(), QStringLiteral("connected"));

    // A wait shorter than the dial is answered 202 when it is over.
    FakeHttpExchange& hangUp = web.send(post("/api/disconnect", "{}", {{"wait", "1"}}));
    web.runAWhile();
    // The hang-up ends later within the same 20 seconds, and that must not produce a second
    // answer.
    QCOMPARE(hangUp.answers.size(), std::size_t{1});
    QCOMPARE(hangUp.answers[0].status, 202);
}

// The entries are those of the phonebook in refusals(), where Dead is the one whose dial fails. A
// limit of 20 is out of reach, since a row sends two requests at most.
void WebFrontTest::refusals_data() {
    QTest::addColumn<QByteArray>("first");  // dialed before and left up, when not empty
    QTest::addColumn<int>("dialsPerAddress");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("another entry is up")
        << QByteArray("Office") << 20 << QByteArray(R"({"entry":"Home"})") << 409
        << "already_active";
    QTest::newRow("no such entry")
        << QByteArray() << 20 << QByteArray(R"({"entry":"Nowhere"})") << 404 << "no_such_entry";
    // Dead goes first because its dial fails: the single dial allowed is spent, yet no line is
    // left up, so the refusal of Home can only come from the limit.
    QTest::newRow("the address's dials are used up")
        << QByteArray("Dead") << 1 << QByteArray(R"({"entry":"Home"})") << 429
        << "dial_limit_address";
    // This one is not turned away beforehand: the dial runs and fails, and the waiting requester
    // gets that as its answer.
    QTest::newRow("a dial that fails")
        << QByteArray() << 20 << QByteArray(R"({"entry":"Dead"})") << 502 << "dial_failed";
    QTest::newRow("no JSON") << QByteArray() << 20 << QByteArray("Office") << 400 << "bad_request";
}

void WebFrontTest::refusals() {
    QFETCH(QByteArray, first);
    QFETCH(int, dialsPerAddress);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    WebFixture web(QByteArray("Office\nHome\nDead\tnone\n"));
    // Set before the first request, so that the dial made in preparation already counts against
    // the row's limit.
    web.server.server.dialLimiter.setSettings({true, dialsPerAddress, 60, 3600000});
    if (!first.isEmpty()) {
        // The pieces join to {"entry":"Office"} when first is Office.
        web.send(post("/api/connect", R"({"entry":")" + first + R"("})", {{"wait", "75"}}));
        web.runAWhile();
    }
    // Refusals come at once, whatever the wait.
    FakeHttpExchange& request = web.send(post("/api/connect", body, {{"wait", "75"}}));
    // This advances 20 seconds, well short of the 75 asked for, so an answer found afterwards did
    // not wait for the time to run out.
    web.runAWhile();
    QCOMPARE(request.answers.size(), std::size_t{1});
    QCOMPARE(request.answers[0].status, status);
    const QJsonObject answer = json(request.answers[0]);
    QCOMPARE(answer.value("error").toString(), error);
    QVERIFY(!answer.value("message").toString().isEmpty());
    // The delay is given twice, in the header and in the body, and the two have to agree.
    if (status == 429) {
        QVERIFY(header(request.answers[0], "Retry-After").toInt() > 0);
        QCOMPARE(answer.value("retry_after_seconds").toInt(),
                 header(request.answers[0], "Retry-After").toInt());
    }
    // The entry named is the one that is up, Office, and not the Home that was asked for.
    if (status == 409)
        QCOMPARE(answer.value("entry").toString(), QString::fromLatin1(first));
}

void WebFrontTest::disconnectShowsTheCountdown() {
    WebFixture web;
    // An empty body is accepted here: the request fails for want of a connection and not as a bad
    // request.
    FakeHttpExchange& nothing = web.send(post("/api/disconnect", ""));
    web.runAWhile();
    QCOMPARE(nothing.answers.at(0).status, 409);
    QCOMPARE(json(nothing.answers[0]).value("error").toString(),
             QStringLiteral("no_active_connection"));

    web.send(post("/api/connect", R"({"entry":"Office"})"));
    web.runAWhile();
    // Opened only once the line is up, so its progress events are those of the hang-up alone.
    FakeHttpExchange& stream = web.send(get("/api/events"));
    FakeHttpExchange& hangUp = web.send(post("/api/disconnect", "{}", {{"wait", "30"}}));
    web.runAWhile();
    QCOMPARE(hangUp.answers.at(0).status, 200);
    QCOMPARE(json(hangUp.answers[0]).value("result").toString(), QStringLiteral("disconnected"));
    QCOMPARE(progressSteps(stream),
             (QStringList{"asking_user", "user_answered", "ended disconnected"}));
    bool countdownShown = false;
    // One state event that shows the 5 is enough, hence the |=. Events of other names are parsed
    // as well, but the check of the name keeps them from counting.
    for (const QByteArray& event : stream.events()) {
        const QJsonObject state = QJsonDocument::fromJson(event.mid(6)).object();
        if (event.startsWith("state ") && state.value("hang_up").isObject())
            countdownShown |= state.value("hang_up").toObject().value("countdown_seconds") == 5;
    }
    QVERIFY(countdownShown);
}

void WebFrontTest::aRequesterThatLeavesDoesNotStopTheOperation() {
    WebFixture web;
    FakeHttpExchange& request =
        web.send(post("/api/connect", R"({"entry":"Office"})", {{"wait", "30"}}));
    bool leftDuringTheDial = false;
    // Runs 100 ms into the dial, from within runAWhile(). The flag proves that the dial was still
    // going on when the requester left; without it the test could pass after a departure that came
    // too late to matter.
    web.server.fake.time.post(100, [&] {
        leftDuringTheDial = web.server.server.entryBeingDialed().has_value();
        request.leave();
    });
    web.runAWhile();
    QVERIFY(leftDuringTheDial);
    // The wait was still open when the requester left, and nothing may be sent to an exchange that
    // is gone, even though the dial goes on to connect.
    QVERIFY(request.answers.empty());
    QVERIFY(web.server.server.uplink());
    QCOMPARE(web.server.server.uplink()->state, ConnState::Connected);
}

void WebFrontTest::streamsAreBounded() {
    WebFixture web;
    // The pointers stay in use while more requests are sent, so the fake service must keep its
    // exchanges in place.
    std::vector<FakeHttpExchange*> streams;
    streams.reserve(kMaxEventStreams);
    for (int i = 0; i < kMaxEventStreams; ++i)
        streams.push_back(&web.send(get("/api/events")));
    // One more than the limit gets a plain answer and never becomes a stream.
    FakeHttpExchange& refused = web.send(get("/api/events"));
    QVERIFY(!refused.streamHead);
    QCOMPARE(refused.answers.at(0).status, 503);
    // The place is free at once: the clock does not move between the departure and the next
    // stream.
    streams.front()->leave();
    QVERIFY(web.send(get("/api/events")).streamHead);
    // A quiet stream hears a comment at least every 25 seconds.
    const qsizetype before = streams.back()->streamed.size();
    // The clock has stood still since the streams were opened, so this is the first moment a
    // keep-alive is due. Only what was written after the noted size is searched.
    web.server.fake.time.advance(kKeepAliveMs);
    QVERIFY(streams.back()->streamed.mid(before).contains(": keep-alive\n\n"));
}

void WebFrontTest::tokens() {
    const QByteArray key(32, 'k');
    WebFixture web(SimBackend::builtInPhonebook(), {key});
    // Made outside the front from the same key, so the front has to accept a token it did not hand
    // out itself.
    const QByteArray token = DeviceTokens({key}).tokenFor(QStringLiteral("phone"));
    QCOMPARE(web.send(get("/api/state")).answers.at(0).status, 401);
    QCOMPARE(web.send(get("/")).answers.at(0).status, 200);  // the page holds no data
    QCOMPARE(
        web.send(get("/api/state", {{"Authorization", "Bearer " + token}})).answers.at(0).status,
        200);
    // Pairing turns a token sent once in a body into a cookie, which alone then opens /metrics
    // below.
    FakeHttpExchange& pair = web.send(post("/api/pair", R"({"token":")" + token + R"("})"));
    QCOMPARE(pair.answers.at(0).status, 204);
    const QByteArray cookie = header(pair.answers[0], "Set-Cookie");
    QVERIFY(cookie.startsWith("kestro_token=" + token + ";"));
    // HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps browsers from
    // sending it along with requests that other sites start.
    QVERIFY(cookie.contains("HttpOnly") && cookie.contains("SameSite=Strict"));
    QCOMPARE(web.send(get("/metrics", {{"Cookie", "kestro_token=" + token}})).answers.at(0).status,
             200);

    // Ten wrong tokens in a minute (the first was none at all), then the address waits out the
    // minute, good token or not.
    for (int i = 2; i < kTokenFailuresPerWindow; ++i)
        web.send(get("/api/state", {{"Authorization", "Bearer phone.wrong"}}));
    // The request without a token was the first failure and the loop made the second to the ninth,
    // so this is the tenth and still gets 401. The good requests in between did not reset the
    // count, or the next one would not be blocked.
    QCOMPARE(
        web.send(get("/api/state", {{"Authorization", "Bearer phone.wrong"}})).answers.at(0).status,
        401);
    const HttpResponse blocked =
        web.send(get("/api/state", {{"Authorization", "Bearer " + token}})).answers.at(0);
    QCOMPARE(blocked.status, 429);
    QVERIFY(header(blocked, "Retry-After").toInt() > 0);
    // All the failures happened at the same fake time, so one full window puts every one of them
    // in the past.
    web.server.fake.time.advance(kTokenFailureWindowMs);
    QCOMPARE(
        web.send(get("/api/state", {{"Authorization", "Bearer " + token}})).answers.at(0).status,
        200);
}

void WebFrontTest::notAdmittedIsDropped() {
    WebFixture web;
    // Set after the fixture is built and consulted for the next request; the address is the one
    // get() uses as its peer.
    web.front->admits = [](const QString& peer, const QString&) {
        return peer != QStringLiteral("127.0.0.7");
    };
    FakeHttpExchange& request = web.send(get("/api/state"));
    // Dropped means no status at all, unlike the refusals above, which explain themselves.
    QVERIFY(request.dropped);
    QVERIFY(request.answers.empty());
}

void WebFrontTest::metricsCountTheDials() {
    WebFixture web(QByteArray("Office\nDead\tnone\n"));
    web.send(post("/api/connect", R"({"entry":"Dead"})", {{"wait", "75"}}));
    web.runAWhile();
    web.send(post("/api/connect", R"({"entry":"Office"})", {{"wait", "75"}}));
    web.runAWhile();
    // Office is already up, so this request counts as refused and the count of connected dials
    // stays at 1.
    web.send(post("/api/connect", R"({"entry":"Office"})"));
    web.send(post("/api/connect", R"({"entry":"No such"})"));
    web.runAWhile();
    const HttpResponse metrics = web.send(get("/metrics")).answers.at(0);
    QCOMPARE(metrics.contentType, QByteArray("text/plain; version=0.0.4; charset=utf-8"));
    // Each sample ends with its newline, so that a value of 1 cannot be matched by 10 or 12.
    for (const QByteArray& line :
         {QByteArray("kestro_uplink_up{entry=\"Office\"} 1\n"),
          QByteArray("kestro_uplink_up{entry=\"Dead\"} 0\n"),
          QByteArray("kestro_dials_total{entry=\"Office\",result=\"connected\"} 1\n"),
          QByteArray("kestro_dials_total{entry=\"Office\",result=\"refused\"} 1\n"),
          QByteArray("kestro_dials_total{entry=\"Dead\",result=\"failed\"} 1\n"),
          QByteArray("# TYPE kestro_dials_total counter\n")})
        QVERIFY2(metrics.body.contains(line), line.constData());
    // Otherwise every made-up name in a request would add a series of its own to the metrics.
    QVERIFY2(!metrics.body.contains("No such"), "a requested name is no label");
}

void WebFrontTest::limitsAndIdleOffersReachTheStreams() {
    WebFixture web;
    FakeHttpExchange& stream = web.send(get("/api/events"));
    // As the server tells its listeners: a limit reached, an idle line offered for hang-up.
    web.front->limitReached(QStringLiteral("Office"), 80);
    web.front->idleHangUpOffered(5, 30);
    QStringList told;
    for (const QByteArray& event : stream.events()) {
        if (event.startsWith("limit ") || event.startsWith("idle ")) {
            const qsizetype space = event.indexOf(' ');
            // The time differs from run to run, so it is checked and taken out before the rest is
            // compared as text. QJsonObject keeps its keys sorted, which is why countdown_seconds
            // comes before minutes.
            QJsonObject data = QJsonDocument::fromJson(event.mid(space + 1)).object();
            QVERIFY(data.take("time_ms").toInteger() > 0);
            told << QString::fromLatin1(event.left(space)) + ' ' +
                        QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
        }
    }
    QCOMPARE(told, (QStringList{R"(limit {"entry":"Office","percent":80})",
                                R"(idle {"countdown_seconds":5,"minutes":30})"}));
}

// The test class stands in a source file, so its generated moc code has to be included below the
// class.
KESTRO_TEST_MAIN(WebFrontTest)
#include "test_web_front.moc"

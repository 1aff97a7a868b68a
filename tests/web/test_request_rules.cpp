// The web front's request rules, the language choice, the cookie and the device tokens.
#include "fakes/test_main.h"
#include "web/device_token.h"
#include "web/request_rules.h"

#include <QTest>

using namespace kestro;

// Lets a whole HttpRequest be stored in a test table column and fetched again with QFETCH.
Q_DECLARE_METATYPE(kestro::HttpRequest)

namespace {

// Names the host answers to, in lower case and without ports. Addresses are not listed: a literal
// address in Host is checked against the request's localIp instead.
const HostRules kHosts{
    {QStringLiteral("localhost"), QStringLiteral("gateway"), QStringLiteral("gateway.local")}};

// Builds a request that passes the size checks, so a row only has to spell out what it is about.
// headerBytes is a fixed small number, not computed from the headers; a row testing the limit must
// set it itself.
HttpRequest request(const QByteArray& method, const QByteArray& path, HttpFields headers,
                    const QByteArray& body = {}) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.headers = std::move(headers);
    r.body = body;
    r.localIp = QStringLiteral("127.0.0.1");
    r.peerIp = QStringLiteral("127.0.0.2");
    r.headerBytes = 100;
    return r;
}

constexpr qsizetype kLimit = qsizetype{16} * 1024;

// Base for the POST rows: its Host is the localIp set by request() and its content type is the
// accepted one, so a row built on it fails only for what it adds.
const HttpFields kJsonPost{{"Host", "127.0.0.1:8080"}, {"Content-Type", "application/json"}};

}  // namespace

class RequestRulesTest : public QObject {
    Q_OBJECT

  private slots:
    void refusals_data();
    void refusals();
    void acceptedCalls();
    void addressLiterals_data();
    void addressLiterals();
    void usageQuery();
    void languages_data();
    void languages();
    void cookies();
    void tokens();
};

// Requests with the status and error code they must be refused with. Some break several rules, so
// the table also fixes which one is reported: OPTIONS without a content type is 405, not 415, and
// an oversized body on connect is 413 although the entry is absent as well. A 421 carries an empty
// error code.
void RequestRulesTest::refusals_data() {
    QTest::addColumn<HttpRequest>("sent");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");

    // One byte over. The row sets only the count and leaves the headers short, so the rule must
    // rely on headerBytes.
    HttpRequest big = request("GET", "/api/state", {{"Host", "localhost"}});
    big.headerBytes = kLimit + 1;
    QTest::newRow("headers over the limit") << big << 431 << QByteArray("headers_too_large");
    QTest::newRow("a name the host does not have (DNS rebinding)")
        << request("GET", "/api/state", {{"Host", "evil.test"}}) << 421 << QByteArray();
    QTest::newRow("another address than the one reached")
        << request("GET", "/api/state", {{"Host", "127.0.0.9:8080"}}) << 421 << QByteArray();
    QTest::newRow("no Host") << request("GET", "/", {}) << 421 << QByteArray();
    // 99999 exceeds 65535, the highest port. The name is right, so only the port can cause the
    // refusal.
    QTest::newRow("a Host with a bad port")
        << request("GET", "/", {{"Host", "localhost:99999"}}) << 421 << QByteArray();
    // Names must match in full; a comparison by suffix would let this one through.
    QTest::newRow("a name that only ends like one of ours")
        << request("GET", "/", {{"Host", "evil-localhost"}}) << 421 << QByteArray();
    QTest::newRow("unknown path") << request("GET", "/etc/passwd", {{"Host", "localhost"}}) << 404
                                  << QByteArray("not_found");
    // The path is known but not for this method, which makes it 405 instead of 404. Changes must
    // not be reachable by GET, because a browser sends GET for plain links and images.
    QTest::newRow("a state change by GET")
        << request("GET", "/api/connect", {{"Host", "localhost"}}) << 405
        << QByteArray("method_not_allowed");
    QTest::newRow("OPTIONS (no CORS preflight)")
        << request("OPTIONS", "/api/connect", {{"Host", "localhost"}}) << 405
        << QByteArray("method_not_allowed");
    // The rule reads the flag and does not measure the body, which is empty here.
    HttpRequest large = request("POST", "/api/connect", kJsonPost);
    large.bodyTooLarge = true;
    QTest::newRow("body over the limit") << large << 413 << QByteArray("body_too_large");
    // A browser lets any page send a form post without asking first, but asks with OPTIONS before
    // sending JSON to another origin. Insisting on application/json, together with the refused
    // OPTIONS above, keeps such pages out. The body is valid JSON, so only the type can be the
    // reason.
    QTest::newRow("a form post (no preflight in a browser)")
        << request("POST", "/api/connect",
                   {{"Host", "localhost"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                   R"({"entry":"Office"})")
        << 415 << QByteArray("unsupported_media_type");
    QTest::newRow("no content type") << request("POST", "/api/disconnect", {{"Host", "localhost"}})
                                     << 415 << QByteArray("unsupported_media_type");
    // Host and content type are fine here; the request fails because Origin does not name the same
    // scheme, host and port as Host.
    HttpFields crossSite = kJsonPost;
    crossSite.emplace_back("Origin", "http://evil.test");
    QTest::newRow("another site's page")
        << request("POST", "/api/connect", crossSite, R"({"entry":"Office"})") << 403
        << QByteArray("cross_origin");
    // Browsers send the word "null" for pages without an origin of their own. It must count as a
    // foreign origin, unlike a request that has no Origin header at all, which is accepted.
    HttpFields nullOrigin = kJsonPost;
    nullOrigin.emplace_back("Origin", "null");
    QTest::newRow("a sandboxed page") << request("POST", "/api/disconnect", nullOrigin, "{}") << 403
                                      << QByteArray("cross_origin");
    QTest::newRow("no JSON") << request("POST", "/api/connect", kJsonPost, "entry=Office") << 400
                             << QByteArray("bad_request");
    QTest::newRow("no entry") << request("POST", "/api/connect", kJsonPost, R"({"name":"x"})")
                              << 400 << QByteArray("bad_request");
    // The number is not converted to the text "7"; an entry has to be a JSON string.
    QTest::newRow("an entry that is no text")
        << request("POST", "/api/connect", kJsonPost, R"({"entry":7})") << 400
        << QByteArray("bad_request");
    // The pieces join to {"entry":"aaa..."} with 256 letters, so the JSON is valid and the length
    // alone is wrong.
    QTest::newRow("an entry too long") << request("POST", "/api/connect", kJsonPost,
                                                  R"({"entry":")" + QByteArray(256, 'a') + R"("})")
                                       << 400 << QByteArray("bad_request");
    // Disconnect needs no fields, yet a body that is sent has to be a JSON object, so a valid
    // array is still refused.
    QTest::newRow("a JSON array") << request("POST", "/api/disconnect", kJsonPost, "[]") << 400
                                  << QByteArray("bad_request");
    // 76 is one above the highest accepted wait, 75. The number must be plain digits, so "1e3"
    // fails, and a wait that is present but empty is an error, while leaving it out is fine.
    for (const QByteArray& wait : {QByteArray("0"), QByteArray("76"), QByteArray("abc"),
                                   QByteArray("-1"), QByteArray("1e3"), QByteArray()}) {
        HttpRequest waiting = request("POST", "/api/disconnect", kJsonPost, "{}");
        waiting.query = {{"wait", wait}};
        QTest::addRow("wait=%s", wait.constData()) << waiting << 400 << QByteArray("bad_wait");
    }
}

void RequestRulesTest::refusals() {
    QFETCH(HttpRequest, sent);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    const std::variant<WebCall, WebRefusal> read = readWebCall(sent, kHosts, kLimit);
    // Checked before std::get, which throws if the variant holds the other type.
    QVERIFY(std::holds_alternative<WebRefusal>(read));
    QCOMPARE(std::get<WebRefusal>(read).status, status);
    QCOMPARE(std::get<WebRefusal>(read).error, error);
}

void RequestRulesTest::acceptedCalls() {
    HttpFields sameSite = kJsonPost;
    sameSite.emplace_back("Origin", "http://127.0.0.1:8080");
    // The token is the text after "Bearer ". readWebCall receives no keys and so only passes it
    // on; whether it is valid is for DeviceTokens to decide.
    sameSite.emplace_back("Authorization", "Bearer phone.abc");
    HttpRequest connect = request("POST", "/api/connect", sameSite, R"({"entry":"My Office"})");
    connect.query = {{"wait", "75"}};
    const auto read = readWebCall(connect, kHosts, kLimit);
    QVERIFY(std::holds_alternative<WebCall>(read));
    const WebCall& call = std::get<WebCall>(read);
    QCOMPARE(call.route, Route::Connect);
    QCOMPARE(call.entry, QStringLiteral("My Office"));
    QCOMPARE(call.waitSeconds, std::optional<int>(75));
    QCOMPARE(call.token, QByteArray("phone.abc"));

    // Every name of the host, with or without a port, in any case, and the fully qualified form.
    for (const QByteArray& host : {QByteArray("LOCALHOST"), QByteArray("gateway.local:80"),
                                   QByteArray("gateway."), QByteArray("127.0.0.1")}) {
        const auto page = readWebCall(request("GET", "/", {{"Host", host}}), kHosts, kLimit);
        QVERIFY2(std::holds_alternative<WebCall>(page), host.constData());
    }
    // Disconnect works with an empty body, whereas connect needs an entry. Without a wait
    // parameter waitSeconds stays unset instead of becoming 0.
    const auto disconnect =
        readWebCall(request("POST", "/api/disconnect", kJsonPost), kHosts, kLimit);
    QVERIFY(std::holds_alternative<WebCall>(disconnect));
    QVERIFY(!std::get<WebCall>(disconnect).waitSeconds);
    // Both groups are asserted, so a route that slips from one to the other fails the test in
    // either direction.
    QVERIFY(needsToken(Route::State) && needsToken(Route::Metrics) && needsToken(Route::Events));
    QVERIFY(!needsToken(Route::Page) && !needsToken(Route::Script) && !needsToken(Route::Pair));
}

// Pairs the address a connection arrived on with the Host and Origin sent, to show that addresses
// are compared by value and not as text. A bad Host gives 421 and a foreign Origin 403.
void RequestRulesTest::addressLiterals_data() {
    QTest::addColumn<QString>("localIp");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("origin");  // empty: none sent
    QTest::addColumn<int>("status");         // 0: accepted

    const QString v6 = QStringLiteral("fd00::1");
    QTest::newRow("IPv6 address reached")
        << v6 << QByteArray("[fd00::1]:8080") << QByteArray() << 0;
    QTest::newRow("IPv6 upper case") << v6 << QByteArray("[FD00::1]:8080") << QByteArray() << 0;
    // fd00:0:0:0:0:0:0:1 and fd00::1 are the same address, so the text has to be parsed before
    // comparing.
    QTest::newRow("IPv6 not compressed")
        << v6 << QByteArray("[fd00:0:0:0:0:0:0:1]:8080") << QByteArray() << 0;
    QTest::newRow("IPv6 without a port") << v6 << QByteArray("[fd00::1]") << QByteArray() << 0;
    QTest::newRow("another IPv6 address")
        << v6 << QByteArray("[fd00::99]:8080") << QByteArray() << 421;
    // Without brackets the end of an IPv6 address cannot be told from a port, so this form is
    // refused even though the address is right.
    QTest::newRow("IPv6 without brackets") << v6 << QByteArray("fd00::1") << QByteArray() << 421;
    QTest::newRow("IPv6 with a bad port")
        << v6 << QByteArray("[fd00::1]:99999") << QByteArray() << 421;
    QTest::newRow("IPv6 with junk after the brackets")
        << v6 << QByteArray("[fd00::1]x") << QByteArray() << 421;
    QTest::newRow("IPv4 when IPv6 was reached")
        << v6 << QByteArray("127.0.0.1") << QByteArray() << 421;
    // Brackets are reserved for IPv6; the address matches the one reached and is still refused.
    QTest::newRow("IPv4 in brackets")
        << QStringLiteral("127.0.0.1") << QByteArray("[127.0.0.1]") << QByteArray() << 421;
    // The socket reports the interface after "%", which the client does not send in Host. That
    // suffix must be dropped before the comparison.
    QTest::newRow("link-local reached on an interface")
        << QStringLiteral("fe80::1%lo") << QByteArray("[fe80::1]:8080") << QByteArray() << 0;
    QTest::newRow("IPv4 through a socket of both families")
        << QStringLiteral("::ffff:127.0.0.1") << QByteArray("127.0.0.1:8080") << QByteArray() << 0;
    QTest::newRow("own IPv6 origin")
        << v6 << QByteArray("[fd00::1]:8080") << QByteArray("http://[fd00::1]:8080") << 0;
    // Scheme case, letter case and zero compression all differ, yet it is the same origin as the
    // Host.
    QTest::newRow("own IPv6 origin written otherwise")
        << v6 << QByteArray("[fd00::1]:8080") << QByteArray("HTTP://[FD00:0::1]:8080") << 0;
    QTest::newRow("another IPv6 origin")
        << v6 << QByteArray("[fd00::1]:8080") << QByteArray("http://[fd00::2]:8080") << 403;
    QTest::newRow("IPv6 origin of another port")
        << v6 << QByteArray("[fd00::1]:8080") << QByteArray("http://[fd00::1]:8081") << 403;
    // An http origin without a port means port 80, which is not the 8080 in Host.
    QTest::newRow("IPv6 origin without the port")
        << v6 << QByteArray("[fd00::1]:8080") << QByteArray("http://[fd00::1]") << 403;
    QTest::newRow("IPv6 origin of another scheme")
        << v6 << QByteArray("[fd00::1]:8080") << QByteArray("https://[fd00::1]:8080") << 403;
}

void RequestRulesTest::addressLiterals() {
    QFETCH(QString, localIp);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, origin);
    QFETCH(int, status);
    HttpFields headers{{"Host", host}, {"Content-Type", "application/json"}};
    // An Origin header with an empty value is not the same as none, so it is added only when the
    // row has one.
    if (!origin.isEmpty())
        headers.emplace_back("Origin", origin);
    HttpRequest sent = request("POST", "/api/disconnect", headers, "{}");
    sent.localIp = localIp;
    const std::variant<WebCall, WebRefusal> read = readWebCall(sent, kHosts, kLimit);
    // Reduces both outcomes to one number, 0 standing for an accepted call, so a wrong result
    // shows the actual status in the report.
    QCOMPARE(std::holds_alternative<WebRefusal>(read) ? std::get<WebRefusal>(read).status : 0,
             status);
}

void RequestRulesTest::usageQuery() {
    HttpRequest usage = request("GET", "/api/usage", {{"Host", "localhost"}});
    usage.query = {{"days", "30"}, {"by", "day"}};
    const auto read = readWebCall(usage, kHosts, kLimit);
    QVERIFY(std::holds_alternative<WebCall>(read));
    // The query becomes an argument list for the usage command: "--usage" leads, each parameter
    // turns into an option followed by its value, and "--json" closes it.
    QCOMPARE(std::get<WebCall>(read).usageArguments,
             QStringList({"--usage", "--days", "30", "--by", "day", "--json"}));
    // Both periods at once, or an argument that would read as an option of the command.
    for (const HttpFields& query : {HttpFields{{"days", "3"}, {"month", "2026-01"}},
                                    HttpFields{{"by", "--json"}}, HttpFields{{"month", ""}}}) {
        usage.query = query;
        QVERIFY(std::holds_alternative<WebRefusal>(readWebCall(usage, kHosts, kLimit)));
    }
}

// Whether German is chosen over English for an Accept-Language header. Without a usable preference
// the answer is false.
void RequestRulesTest::languages_data() {
    QTest::addColumn<QByteArray>("acceptLanguage");
    QTest::addColumn<bool>("german");
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("German") << QByteArray("de-DE") << true;
    QTest::newRow("German first") << QByteArray("de-AT,de;q=0.9,en;q=0.8") << true;
    QTest::newRow("English first") << QByteArray("en-US,en;q=0.9,de;q=0.8") << false;
    // Quality outweighs position: 0.7 for German beats 0.3 for English although English comes
    // first.
    QTest::newRow("German by quality") << QByteArray("en;q=0.3, de;q=0.7") << true;
    QTest::newRow("neither") << QByteArray("fr-FR,fr") << false;
    // French is neither of the two languages, so it is passed over, and German wins at 0.5 because
    // English is not asked for.
    QTest::newRow("German after another") << QByteArray("fr,de;q=0.5") << true;
    // An unreadable quality must not fall back to the default of 1, or German would beat English
    // at 0.1.
    QTest::newRow("bad quality") << QByteArray("de;q=x,en;q=0.1") << false;
}

void RequestRulesTest::languages() {
    QFETCH(QByteArray, acceptLanguage);
    QFETCH(bool, german);
    QCOMPARE(prefersGerman(acceptLanguage), german);
}

void RequestRulesTest::cookies() {
    QCOMPARE(cookieValue("a=1; kestro_token=tv.abc; b=2", kTokenCookie), QByteArray("tv.abc"));
    // The cookie name has to match from its start; a search for the text alone would find it
    // inside the longer name. A missing cookie gives an empty value.
    QCOMPARE(cookieValue("xkestro_token=1", kTokenCookie), QByteArray());
    QCOMPARE(cookieValue("", kTokenCookie), QByteArray());
}

// Uses three key sets to play through a key change: only the old key, both during the change, and
// only the new one. A token issued under the old key must work in the first two and fail in the
// last.
void RequestRulesTest::tokens() {
    const QByteArray oldKey(32, 'o');
    const QByteArray newKey(32, 'n');
    const DeviceTokens changing({newKey, oldKey});
    const DeviceTokens before({oldKey});
    const DeviceTokens after({newKey});
    const QByteArray token = before.tokenFor(QStringLiteral("phone"));
    QVERIFY(token.startsWith("phone."));
    QVERIFY(before.accepts(token));
    QVERIFY(changing.accepts(token));
    QVERIFY2(!after.accepts(token), "a new key revokes the old key's tokens");
    // mid(5) cuts off "phone" and keeps the dot and the rest, giving "tablet" with the part made
    // for "phone". It must fail, since that part depends on the name.
    QVERIFY2(!before.accepts("tablet" + token.mid(5)), "a token is bound to its name");
    QByteArray flipped = token;
    // Picks a letter that differs from the current last one, so the copy is certain to be changed.
    flipped[flipped.size() - 1] = flipped.back() == 'A' ? 'B' : 'A';
    QVERIFY(!before.accepts(flipped));
    // A token cut short by one character must fail too, so a comparison may not stop at the
    // shorter length.
    QVERIFY(!before.accepts(token.left(token.size() - 1)));
    QVERIFY(!before.accepts(".abc"));
    QVERIFY(!before.accepts(""));
    // With no keys configured, tokens are not required at all.
    QVERIFY(!DeviceTokens({}).required());
    // A device name may itself contain a dot, so a token can hold more than one, and the first dot
    // does not reliably end the name.
    QVERIFY(DeviceTokens::isDeviceName(QStringLiteral("kitchen-tablet_2.0")));
    // Refused names: empty, 65 characters long, with a blank, with a letter outside ASCII, and
    // with a slash.
    for (const QString& bad : {QString(), QString(65, u'a'), QStringLiteral("a b"),
                               QStringLiteral("ä"), QStringLiteral("a/b")})
        QVERIFY2(!DeviceTokens::isDeviceName(bad), qPrintable(bad));
}

KESTRO_TEST_MAIN(RequestRulesTest)
#include "test_request_rules.moc"

/*
 * Runs the whole start-up procedure, runMain, against a FakeRuntime and checks how it ends: with
 * an exit status, or with nullopt when the program keeps running. Each test first scripts the fake
 * (command line, language, bind error, datagrams due at set times, names the resolver knows), then
 * builds a Copy from fake.runtime(), and only then calls runMain. Afterwards it reads the same
 * fake for message boxes, sent datagrams, windows and the clock, and the Copy for session and
 * client state. Time comes from fake.time, so waits can be compared to the millisecond. A slot
 * ending in _data supplies the rows for the slot of the same name.
 */
#include "client/client_verdict.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "startup/main_procedure.h"
#include "startup/settings_table.h"
#include "ui/status_window.h"

#include <QHostAddress>
#include <QObject>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

namespace {

// Flattens a box into one string, so that a whole sequence of boxes can be compared as a single
// QStringList. The icon appears as its enum number: value 16 with the text "Missing Parameter"
// becomes "16|Missing Parameter".
QString shownText(const FakeMessageBox::Shown& shown) {
    return QString::number(int(shown.icon)) + '|' + shown.text;
}

struct Run {
    // Empty when runMain returned with the program still running. The tests turn that into -1 with
    // value_or(-1), which lets a plain int column express it.
    std::optional<int> status;
    QStringList messages;  // "icon|text"
};

// Collects the boxes after runMain has returned, in the order they were shown. The copy must have
// been built from this fake's runtime(), otherwise the boxes read here belong to another run.
Run runStartup(FakeRuntime& fake, Copy& copy) {
    Run run;
    run.status = runMain(copy);
    for (const auto& shown : fake.messageBox.shown)
        run.messages << shownText(shown);
    return run;
}

// The null check has to come first, because a run that ends early may have no session. False
// therefore covers both cases: no session at all, and a session whose window is not loaded.
bool windowLoaded(Copy& copy) {
    return copy.session() != nullptr && copy.session()->statusWindowLoaded();
}

// Uses the same guard as windowLoaded(). clientSendsItsRequestAfterReady() expects false although
// a "ready" did arrive, so the flag must not stay set once the handshake is over.
bool readyHeard(Copy& copy) {
    return copy.session() != nullptr && copy.session()->readyHeard;
}

}  // namespace

// Qt Test finds the tests through the meta-object, so a test has to stand under private slots to
// be run. The class holds no state: every test builds its own fake and copy, and no test relies on
// another having run.
class StartupTest : public QObject {
    Q_OBJECT
  private slots:
    void endings_data();
    void endings();
    void clientSendsItsRequestAfterReady();
    void readyFromAnotherSenderIsNoAnswer();
    void resultBeforeTheRequestEndsTheClient_data();
    void resultBeforeTheRequestEndsTheClient();
    void disconnectClientShowsTheWindowFirst();
    void serverWaitsTheFullHandshakeAndHides();
    void closeAsksTheServerWindowToClose();
    void closeWithOnlyClientWindowsFails();
    void privilegedPortIsReported();
    void headlessClientAwaitsItsFinalAnswer_data();
    void headlessClientAwaitsItsFinalAnswer();
    void nameTriesItsAddressesInTheResolversOrder();
    void nameThatAnswersNowhereIsNotReady();
    void nameNotFoundEndsTheClient_data();
    void nameNotFoundEndsTheClient();
    void literalIsNeverLookedUp_data();
    void literalIsNeverLookedUp();
};

// endings() fetches these columns by name, so a column's name and type must change in both places
// together.
void StartupTest::endings_data() {
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("languageId");
    // 0 lets the bind succeed. Any other value is the error the fake reports, and it can come back
    // in the text, as 10022 does in "error 10022.".
    QTest::addColumn<int>("bindError");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("status");  // -1: keeps running

    const QStringList none;
    QTest::newRow("no parameters") << "" << 1033 << 0 << QStringList{"16|Missing Parameter"} << 1;
    QTest::newRow("no parameters, German")
        << "" << 1031 << 0 << QStringList{"16|Parameter fehlt"} << 1;
    // The first two parameters alone would form a complete client call, so it is the third one
    // that ends this run.
    QTest::newRow("three parameters")
        << "/1.2.3.4 /connect:\"a\" /x" << 1033 << 0 << QStringList{"16|To much parameters"} << 1;
    // The connect word names no server, so it ends like an empty command line. The reverse is
    // allowed: an address alone is a connect with an empty entry, see
    // headlessClientAwaitsItsFinalAnswer_data().
    QTest::newRow("connect without address")
        << "/connect:\"Office\"" << 1033 << 0 << QStringList{"16|Missing Parameter"} << 1;
    QTest::newRow("server does not answer")
        << "/192.168.0.1 /connect:\"Office\"" << 1033 << 0
        << QStringList{"48|Kestro-Server 192.168.0.1 is not ready"} << 1;
    // 3079 and 1031 are different language ids that both leave 7 modulo 1024, and both must select
    // the German texts.
    QTest::newRow("server does not answer, German")
        << "/192.168.0.1 /disconnect" << 3079 << 0
        << QStringList{"48|Kestro-Server 192.168.0.1 ist nicht bereit"} << 1;
    // endings() binds port 4711 on 192.0.2.1.
    QTest::newRow("port in use, client")
        << "/192.168.0.1 /connect:\"Office\"" << 1033 << 10048
        << QStringList{"16|Port 4711 (KESTRO_PORT) is already in use!",
                       "48|Kestro-Server 192.168.0.1 is not ready"}
        << 1;
    // A server has nothing left to do once its bind fails, so it shows one box. The client in the
    // row above shows the same box and still goes on to its not-ready ending, which gives two
    // boxes in that order.
    QTest::newRow("port in use, server without address")
        << "/server" << 1033 << 10048
        << QStringList{"16|Port 4711 (KESTRO_PORT) is already in use!"} << 1;
    QTest::newRow("port in use, server, German")
        << "/server /10.0.0." << 1031 << 10048
        << QStringList{"16|Port 4711 (KESTRO_PORT) wird bereits verwendet!"} << 1;
    const QString noSuchAddress = QStringLiteral(
        "16|KESTRO_BIND=192.0.2.1 is no address of this computer; use its own addresses, or "
        "leave KESTRO_BIND unset for every local address.");
    QTest::newRow("address not of this computer, server")
        << "/server" << 1033 << 10049 << QStringList{noSuchAddress} << 1;
    QTest::newRow("address not of this computer, client")
        << "/192.168.0.1 /disconnect" << 1033 << 10049
        << QStringList{noSuchAddress, "48|Kestro-Server 192.168.0.1 is not ready"} << 1;
    QTest::newRow("address not of this computer, server, German")
        << "/server" << 1031 << 10049
        << QStringList{"16|KESTRO_BIND=192.0.2.1 ist keine Adresse dieses Rechners; m\u00f6glich "
                       "sind seine eigenen Adressen, ohne Wert gelten alle lokalen Adressen."}
        << 1;
    // Unlike 10048 and 10049, this error gets no explanation of its own; the message quotes the
    // number together with the port and the address.
    QTest::newRow("other bind failure, server")
        << "/server" << 1033 << 10022
        << QStringList{"16|Port 4711 (KESTRO_PORT) cannot be opened on 192.0.2.1 (KESTRO_BIND): "
                       "error 10022."}
        << 1;
    // A server needs no "ready" to go on. The -1 also makes endings() skip its checks for an
    // unloaded window and a closed endpoint, since both are still in use.
    QTest::newRow("server without answer keeps running") << "/server" << 1033 << 0 << none << -1;
    // After /server, the second parameter is taken as an address prefix without its slash, hence
    // 'x' in the text.
    QTest::newRow("server with a word for a prefix")
        << "/server /x" << 1033 << 0
        << QStringList{"16|The address prefix 'x' is not the beginning of an IP address, such "
                       "as 192.0.2. or fd00:1:"}
        << 1;
    // A slash with nothing behind it is an empty prefix and is refused, whereas "/server" without
    // a second parameter is accepted.
    QTest::newRow("server with an empty prefix, German")
        << "/server / " << 1031 << 0
        << QStringList{"16|Das Adresspr\u00e4fix '' ist nicht der Anfang einer IP-Adresse wie "
                       "192.0.2. oder fd00:1:"}
        << 1;
    QTest::newRow("close without server")
        << "/close" << 1033 << 0 << QStringList{"48|Close  failed"} << 1;
    QTest::newRow("close without server, German")
        << "/close" << 1031 << 0 << QStringList{"48|Close  fehlgeschlagen"} << 1;
}

void StartupTest::endings() {
    QFETCH(QString, args);
    QFETCH(int, languageId);
    QFETCH(int, bindError);
    QFETCH(QStringList, messages);
    QFETCH(int, status);

    FakeRuntime fake;
    fake.system.args = args;
    fake.system.langId = static_cast<quint16>(languageId);
    fake.network.bindError = bindError;
    Copy copy(fake.runtime());
    // Port and bind address are set on the copy by hand, after it is built and before runMain uses
    // them. The expected texts contain both values.
    copy.program.port = 4711;
    copy.bindAddresses = {QHostAddress(QStringLiteral("192.0.2.1"))};
    const Run run = runStartup(fake, copy);

    QCOMPARE(run.messages, messages);
    QCOMPARE(run.status.value_or(-1), status);
    if (status >= 0) {
        // Every fatal ending leaves no window behind; an unloaded one stored its setting.
        QVERIFY(!windowLoaded(copy));
        // An ending decided by the command line alone may come before any endpoint exists; only an
        // endpoint that was made can be expected to be closed.
        if (fake.network.endpointsMade > 0)
            QVERIFY(fake.network.closed);
    }
    // This covers the row that keeps running as well: no row delivers a "ready", so nothing may
    // have set the flag.
    QVERIFY(!readyHeard(copy));
}

// The normal course of a client: it pings, hears "ready" from the server at 300 ms, and only then
// sends its request. The exact list of sent datagrams also proves that the ping is not repeated.
void StartupTest::clientSendsItsRequestAfterReady() {
    FakeRuntime fake;
    fake.system.args = QStringLiteral("/192.168.0.1 /connect:\"Office\"");
    fake.network.deliver("ready", QStringLiteral("192.168.0.1"), 300);
    Copy copy(fake.runtime());

    QCOMPARE(runMain(copy), std::nullopt);
    QCOMPARE(fake.network.sentTo(QStringLiteral("192.168.0.1")),
             (QStringList{"ping", "connect:Office"}));
    QCOMPARE(fake.time.nowMs(), 300);  // the wait ended with the answer
    QVERIFY(windowLoaded(copy));
    QVERIFY(!copy.session()->statusWindow().isVisible());  // shown by the first reply
    QVERIFY(!readyHeard(copy));
    QVERIFY(fake.messageBox.shown.empty());
}

void StartupTest::readyFromAnotherSenderIsNoAnswer() {
    FakeRuntime fake;
    fake.system.args = QStringLiteral("/192.168.0.1 /disconnect");
    fake.network.deliver("ready", QStringLiteral("192.168.0.66"), 300);
    Copy copy(fake.runtime());

    const Run run = runStartup(fake, copy);
    QCOMPARE(run.status.value_or(-1), 1);
    QCOMPARE(run.messages, QStringList{"48|Kestro-Server 192.168.0.1 is not ready"});
    QCOMPARE(fake.network.sentTo(QStringLiteral("192.168.0.1")), QStringList{"ping"});
}

// The expected status depends on the request, the display and the result. Only a headless connect
// with a result that fails it ends with 2; a connect with a window ends with 0 even when its
// result is "Disconnected", and so do both disconnects.
void StartupTest::resultBeforeTheRequestEndsTheClient_data() {
    QTest::addColumn<QString>("args");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("status");

    QTest::newRow("disconnect, window")
        << "/192.168.0.1 /disconnect" << false << "status:Disconnected" << 0;
    QTest::newRow("disconnect, headless")
        << "/192.168.0.1 /disconnect" << true << "status:Disconnected" << 0;
    QTest::newRow("connect, headless, connected")
        << "/192.168.0.1 /connect:Office" << true << "status:8192" << 0;
    QTest::newRow("connect, headless, a result that fails it")
        << "/192.168.0.1 /connect:Office" << true << "status:8193" << 2;
    QTest::newRow("connect, window, a result that fails it")
        << "/192.168.0.1 /connect:Office" << false << "status:Disconnected" << 0;
}

void StartupTest::resultBeforeTheRequestEndsTheClient() {
    // Results from the server that arrive with its "ready", before the request went out, may
    // close the window by the automatic close; the client then ends without sending anything.
    QFETCH(QString, args);
    QFETCH(bool, headless);
    QFETCH(QString, result);
    QFETCH(int, status);

    FakeRuntime fake;
    fake.system.args = args;
    // Turns the automatic close on; it is what lets the results end the client here.
    fake.settings.values[QStringLiteral("Kestro/Settings/AutoClose")] = QStringLiteral("1");
    const QString server = QStringLiteral("192.168.0.1");
    fake.network.deliver("ready", server, 300);
    // All hundred results are due at the same 300 ms as the "ready", so they can be handled before
    // the request goes out.
    for (int i = 0; i < 100; ++i)
        fake.network.deliver(toWire(result), server, 300);
    Copy copy(fake.runtime());
    copy.headless = headless;

    const Run run = runStartup(fake, copy);
    QCOMPARE(run.status.value_or(-1), status);
    QVERIFY(run.messages.isEmpty());
    // Only the ping has left: once the window has closed, the start-up must not go on to send the
    // request.
    QCOMPARE(fake.network.sentTo(server), QStringList{"ping"});
    QVERIFY(!windowLoaded(copy));
}

// A disconnect client shows its window with "Disconnecting" without waiting for a reply, while a
// connect client keeps it hidden until the first one. The address stands second here, so the order
// of the parameters must not matter.
void StartupTest::disconnectClientShowsTheWindowFirst() {
    FakeRuntime fake;
    fake.system.args = QStringLiteral("/disconnect /127.0.0.2");
    fake.network.deliver("ready", QStringLiteral("127.0.0.2"), 10);
    Copy copy(fake.runtime());

    QCOMPARE(runMain(copy), std::nullopt);
    QCOMPARE(fake.network.sentTo(QStringLiteral("127.0.0.2")), (QStringList{"ping", "disconnect"}));
    StatusWindow& window = copy.session()->statusWindow();
    QVERIFY(window.isVisible());
    QCOMPARE(window.upperText(), QStringLiteral("Disconnecting"));
    QCOMPARE(window.lowerText(), QString());
}

void StartupTest::serverWaitsTheFullHandshakeAndHides() {
    FakeRuntime fake;
    fake.system.args = QStringLiteral("/server /192.168.0.");
    Copy copy(fake.runtime());

    QCOMPARE(runMain(copy), std::nullopt);
    // No "ready" is scripted, so nothing cuts the wait short, unlike the client that stops at 300
    // ms. The check is a lower bound only.
    QVERIFY(fake.time.nowMs() >= 2000);
    // The prefix is kept as typed, including its final dot.
    QCOMPARE(copy.server->serving.ipFilter, QStringLiteral("192.168.0."));
    QVERIFY(!copy.session()->statusWindow().isVisible());
    QCOMPARE(copy.session()->statusWindow().windowTitle(), QStringLiteral("Kestro - Server"));
    // The title must be exactly this one, because /close looks the server's window up by it, see
    // closeAsksTheServerWindowToClose().
    QCOMPARE(fake.windows.registeredTitles(), QStringList{"Kestro - Server"});
    // The ping to a prefix cannot leave, yet the endpoint is bound and receives.
    QVERIFY(fake.network.bound);
    QVERIFY(fake.messageBox.shown.empty());
}

void StartupTest::closeAsksTheServerWindowToClose() {
    FakeRuntime fake;
    bool closed = false;
    auto server = fake.windows.registerWindow(QStringLiteral("Kestro - Server"),
                                              [&closed] { closed = true; });
    fake.system.args = QStringLiteral("/close");
    Copy copy(fake.runtime());

    QCOMPARE(runMain(copy), 0);
    QCOMPARE(fake.windows.lookups, QStringList{"Kestro - Server"});
    QCOMPARE(fake.windows.closePosts.size(), 1);
    // The close request is posted, not awaited: runMain has already returned 0, and the window's
    // callback gets its turn at the latest when the clock works off its queue.
    fake.time.runUntilIdle();
    QVERIFY(closed);
    QCOMPARE(fake.network.endpointsMade, 0);  // close mode never pings
}

// A client window is titled "Kestro", which is also the beginning of the server's title. The
// lookup must match the whole title, so /close posts nothing here and ends with 1.
void StartupTest::closeWithOnlyClientWindowsFails() {
    FakeRuntime fake;
    auto client = fake.windows.registerWindow(QStringLiteral("Kestro"), [] {});
    fake.system.args = QStringLiteral("/close");
    Copy copy(fake.runtime());

    QCOMPARE(runMain(copy), 1);
    QVERIFY(fake.windows.closePosts.isEmpty());
}

void StartupTest::privilegedPortIsReported() {
    for (const QString& args :
         {QStringLiteral("/server"), QStringLiteral("/127.0.0.2 /disconnect")}) {
        FakeRuntime fake;
        fake.system.args = args;
        fake.network.bindError = 10013;
        Copy copy(fake.runtime());
        // The port of an unset KESTRO_PORT, as the start-up hands it down.
        copy.program.port = readSettings([](QLatin1StringView) { return QString(); }, kServerReads,
                                         loadMessages(true))
                                .settings->port;
        QCOMPARE(runMain(copy), 1);
        const auto& first = fake.messageBox.shown.front();
        QCOMPARE(first.icon, MessageIcon::Critical);
        // Only the beginning and one later fragment are fixed, which leaves the wording between
        // them free to change. On failure the full text is printed.
        QVERIFY2(first.text.startsWith(QStringLiteral("Port 80 (KESTRO_PORT) cannot be opened")) &&
                     first.text.contains(QStringLiteral("or set KESTRO_PORT to")),
                 qPrintable(first.text));
        // A server ends at once; a client goes on to its not-ready ending.
        QCOMPARE(fake.messageBox.shown.size(), args == QStringLiteral("/server") ? 1u : 2u);
    }
}

void StartupTest::headlessClientAwaitsItsFinalAnswer_data() {
    QTest::addColumn<QString>("args");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<int>("mode");       // -1: nothing awaited
    QTest::addColumn<QString>("entry");  // as the server reads it

    // The modes travel as int so that -1 can stand for "nothing awaited" in the same column.
    const int connect = int(ClientRequest::Mode::Connect);
    const int disconnect = int(ClientRequest::Mode::Disconnect);
    QTest::newRow("connect") << "/127.0.0.2 /connect:\"Office\"" << true << connect << "Office";
    QTest::newRow("connect, entry beyond Latin-1")
        << "/127.0.0.2 /connect:\"B\u00fcro \u20ac\"" << true << connect << "B\u00fcro ?";
    QTest::newRow("connect, empty entry") << "/127.0.0.2" << true << connect << "";
    QTest::newRow("disconnect") << "/127.0.0.2 /disconnect" << true << disconnect << "";
    QTest::newRow("with a display") << "/127.0.0.2 /connect:\"Office\"" << false << -1 << "";
    QTest::newRow("server") << "/server" << true << -1 << "";
}

void StartupTest::headlessClientAwaitsItsFinalAnswer() {
    QFETCH(QString, args);
    QFETCH(bool, headless);
    QFETCH(int, mode);
    QFETCH(QString, entry);

    FakeRuntime fake;
    fake.system.args = args;
    fake.network.deliver("ready", QStringLiteral("127.0.0.2"), 10);
    Copy copy(fake.runtime());
    copy.headless = headless;
    QCOMPARE(runMain(copy), std::nullopt);
    if (mode < 0) {
        // Nothing is awaited either because there is no client or because the client has no
        // awaitedAnswer; the null check has to come first.
        QVERIFY(!copy.client || !copy.client->awaitedAnswer);
        return;
    }
    QVERIFY(copy.client && copy.client->awaitedAnswer);
    QCOMPARE(int(copy.client->awaitedAnswer->request.mode), mode);
    QCOMPARE(copy.client->awaitedAnswer->request.entry, entry);
    // The limit runs from the request on.
    try {
        // The clock moves by exactly the limit, so a limit counted from any moment later than the
        // request would not be reached and the test would land in QFAIL. In a passing run
        // advance() does not return: the ending leaves it as an exception.
        fake.time.advance(kFinalAnswerLimitMs);
        QFAIL("no end at the limit");
    } catch (const ProgramEnded& ended) {
        // runMain has returned long before, so the status can only come with the exception.
        QCOMPARE(ended.status, ClientExit::NoFinalAnswer);
    }
}

// The addresses are tried one after another, each with a ping and a full wait. The first ping
// leaves when the name is resolved, the second one handshake wait later; the first address then
// answers 100 ms too late and the second 200 ms after its own ping.
void StartupTest::nameTriesItsAddressesInTheResolversOrder() {
    FakeRuntime fake;
    fake.system.args = QStringLiteral("/gateway.lan /connect:\"Office\"");
    fake.resolver.names[QStringLiteral("gateway.lan")] = {"fd00::9", "192.0.2.7"};
    // The schedule is derived from the fake's delay and the program's own wait, so it stays right
    // when either changes.
    const qint64 resolved = fake.resolver.answerAfterMs;
    const qint64 secondTry = resolved + kHandshakeWaitMs;
    // The first address answers only once the second is asked: too late, and never believed.
    fake.network.deliver("ready", QStringLiteral("fd00::9"), secondTry + 100);
    fake.network.deliver("status:Connection failed", QStringLiteral("fd00::9"), secondTry + 100);
    fake.network.deliver("ready", QStringLiteral("192.0.2.7"), secondTry + 200);
    Copy copy(fake.runtime());

    QCOMPARE(runMain(copy), std::nullopt);
    QCOMPARE(fake.resolver.asked, QStringList{"gateway.lan"});
    QCOMPARE(fake.network.sentTo(QStringLiteral("fd00::9")), QStringList{"ping"});
    QCOMPARE(fake.network.sentTo(QStringLiteral("192.0.2.7")),
             (QStringList{"ping", "connect:Office"}));
    QCOMPARE(fake.network.sent.at(0).atMs, resolved);
    QCOMPARE(fake.network.sent.at(1).atMs, secondTry);
    // From here on the client works with the address that answered, both for telling senders apart
    // and as the endpoint's target, while the window goes on showing the name the user typed.
    QCOMPARE(copy.client->serverIp, QStringLiteral("192.0.2.7"));
    QCOMPARE(fake.network.remoteHost, QStringLiteral("192.0.2.7"));
    QCOMPARE(copy.client->datagramsFromOthersIgnored, quint64{2});
    QCOMPARE(copy.client->statusWindow().serverAddressText(), QStringLiteral("gateway.lan"));
    // The late "Connection failed" must not be taken for a reply to this client's request.
    QVERIFY(copy.client->lastReply.isEmpty());
    QVERIFY(fake.messageBox.shown.empty());
}

// Both addresses stay silent and each gets its full wait, so the end comes after the lookup plus
// two waits. One box covers all attempts, and it gives the typed name instead of either address.
void StartupTest::nameThatAnswersNowhereIsNotReady() {
    FakeRuntime fake;
    fake.system.args = QStringLiteral("/gateway.lan /disconnect");
    fake.system.langId = 1031;
    fake.resolver.names[QStringLiteral("gateway.lan")] = {"fd00::9", "fd00::8"};
    Copy copy(fake.runtime());

    const Run run = runStartup(fake, copy);
    QCOMPARE(run.status.value_or(-1), 1);
    QCOMPARE(run.messages, QStringList{"48|Kestro-Server gateway.lan ist nicht bereit"});
    QCOMPARE(fake.network.sentTo(QStringLiteral("fd00::9")), QStringList{"ping"});
    QCOMPARE(fake.network.sentTo(QStringLiteral("fd00::8")), QStringList{"ping"});
    QCOMPARE(fake.time.nowMs(), fake.resolver.answerAfterMs + qint64{2} * kHandshakeWaitMs);
    QVERIFY(!windowLoaded(copy));
}

// The addresses column only ever describes gateway.lan; router.lan is unknown to the resolver in
// every row.
void StartupTest::nameNotFoundEndsTheClient_data() {
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("languageId");
    QTest::addColumn<QStringList>("addresses");  // what the resolver knows of gateway.lan
    QTest::addColumn<qint64>("answerAfterMs");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QString>("message");

    const QString english = QStringLiteral(
        "16|The name %1 was not found; give the server's address or a name that this computer "
        "can resolve.");
    const QString german = QStringLiteral(
        "16|Der Name %1 wurde nicht gefunden; geben Sie die Adresse des Servers an oder einen "
        "Namen, den dieser Rechner aufl\u00f6sen kann.");
    const QStringList gateway{"gateway.lan"};
    QTest::newRow("unknown name") << "/router.lan /connect:Office" << 1033 << QStringList{}
                                  << qint64{5} << QStringList{"router.lan"}
                                  << english.arg("router.lan");
    QTest::newRow("unknown name, German")
        << "/router.lan /disconnect" << 1031 << QStringList{} << qint64{5}
        << QStringList{"router.lan"} << german.arg("router.lan");
    // The resolver knows this name but has an empty list for it, which must end like an unknown
    // name.
    QTest::newRow("a name without addresses") << "/watch /gateway.lan" << 1033 << QStringList{}
                                              << qint64{5} << gateway << english.arg("gateway.lan");
    // The name has an address, but the answer is due one millisecond after the limit, so it counts
    // as not found.
    QTest::newRow("no answer within the limit")
        << "/gateway.lan /connect:Office" << 1033 << QStringList{"192.0.2.7"}
        << qint64{kNameLookupLimitMs + 1} << gateway << english.arg("gateway.lan");
    // Three numbers are no complete IPv4 address, yet a resolver following inet_aton would read
    // 1.2.3 as 1.2.0.3. The run must therefore end without asking it.
    QTest::newRow("neither an address nor a name: never looked up")
        << "/1.2.3 /connect:Office" << 1033 << QStringList{} << qint64{5} << QStringList{}
        << english.arg("1.2.3");
}

void StartupTest::nameNotFoundEndsTheClient() {
    QFETCH(QString, args);
    QFETCH(int, languageId);
    QFETCH(QStringList, addresses);
    QFETCH(qint64, answerAfterMs);
    QFETCH(QStringList, asked);
    QFETCH(QString, message);

    FakeRuntime fake;
    fake.system.args = args;
    fake.system.langId = static_cast<quint16>(languageId);
    fake.resolver.names[QStringLiteral("gateway.lan")] = addresses;
    fake.resolver.answerAfterMs = answerAfterMs;
    Copy copy(fake.runtime());

    const Run run = runStartup(fake, copy);
    QCOMPARE(run.status.value_or(-1), 1);
    QCOMPARE(run.messages, QStringList{message});
    QCOMPARE(fake.resolver.asked, asked);
    // Without an address there is nobody to ping, so not a single datagram may leave.
    QVERIFY(fake.network.sent.empty());
    QVERIFY(!windowLoaded(copy));
    // A lookup left unanswered is abandoned, and its late answer runs nothing.
    QCOMPARE(fake.resolver.abandoned, answerAfterMs > kNameLookupLimitMs ? 1 : 0);
    QVERIFY(fake.time.runUntilIdle());
}

// Each row pairs one way of typing an address with the single form used afterwards: brackets
// dropped, letters lowered, zero groups shortened.
void StartupTest::literalIsNeverLookedUp_data() {
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("server");  // as the endpoint writes its address
    QTest::addColumn<QString>("request");

    QTest::newRow("IPv6") << "/fd00::1 /connect:Office"
                          << "fd00::1"
                          << "connect:Office";
    QTest::newRow("IPv6 in brackets, connect word first") << "/connect:Office /[fd00::1]"
                                                          << "fd00::1"
                                                          << "connect:Office";
    QTest::newRow("IPv6 in another form") << "/disconnect /FD00:0:0::1"
                                          << "fd00::1"
                                          << "disconnect";
    QTest::newRow("IPv4-mapped IPv6") << "/::ffff:192.0.2.7 /disconnect"
                                      << "192.0.2.7"
                                      << "disconnect";
    QTest::newRow("IPv4") << "/192.0.2.7 /connect:Office"
                          << "192.0.2.7"
                          << "connect:Office";
}

void StartupTest::literalIsNeverLookedUp() {
    QFETCH(QString, args);
    QFETCH(QString, server);
    QFETCH(QString, request);

    FakeRuntime fake;
    fake.system.args = args;
    // The answer comes from the address in its normal form, so the client believes it only if it
    // has brought the typed text into that form too.
    fake.network.deliver("ready", server, 300);
    Copy copy(fake.runtime());

    QCOMPARE(runMain(copy), std::nullopt);
    QVERIFY(fake.resolver.asked.isEmpty());
    QCOMPARE(fake.network.sentTo(server), (QStringList{"ping", request}));
    QCOMPARE(copy.client->serverIp, server);
    QVERIFY(fake.messageBox.shown.empty());
}

KESTRO_TEST_MAIN(StartupTest)
#include "test_startup.moc"

// Watch mode seen from the wire: watchers (test peers) of a real server, with the token the
// server gave them, see the changes of a dial made by another client and of a line that drops
// by itself, ask for the phonebook, and are ignored outside the server's prefix; a real
// headless watch client, served by a test peer that plays the server, gets a token, prints
// each change and says "unwatch" when it is terminated; and it watches a real server.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kWatcherIp = QStringLiteral("127.0.0.3");
const QString kClientIp = QStringLiteral("127.0.0.4");
const QString kFilteredServerIp = QStringLiteral("127.0.0.5");
const QString kInsiderIp = QStringLiteral("127.0.0.6");
const QString kStrangerIp = QStringLiteral("127.0.0.7");
const QString kWatchClientIp = QStringLiteral("127.0.0.8");
const QString kPlayedServerIp = QStringLiteral("127.0.0.9");
const QString kRealWatchClientIp = QStringLiteral("127.0.0.10");
// The token the played server hands out.
const QString kPlayedToken = QStringLiteral("Pl4yed-T0k3");

// Office steps far enough apart that every state is seen once, whatever the load.
const QByteArray kPhonebook =
    "Office\t1@0,2@1200,3@2000,8192@2800\n"
    "Home\n"
    "Flaky\t8192@0,gone@3000\n";

constexpr int kFlakyLifetimeMs = 3000;
constexpr int kNoticeWithinMs = 2000;
// Three of the server's looks at the line (one every 500 ms).
constexpr int kFewWatchLooksMs = 1500;

}  // namespace

class WatchTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void listAnswersThePhonebook();
    void lineThatDropsByItselfReachesTheWatcher();
    void headlessClientWatchesARealServer();
    void watcherSeesTheDialOfAnotherClient();
    void watcherOutsideThePrefixGetsNothing();
    void headlessClientPrintsChangesAndSaysUnwatch();
    void serverWithoutWatchModeIsReported();

  private:
    bool expectAtWatcher(const QString& text, int timeoutMs = kDefaultTimeoutMs);
    // The usage notice that follows a connected line's "uplink:": a line without traffic and
    // no limit, online for a few seconds.
    bool expectIdleOnlineAtWatcher();

    ServedPeer served_;
    std::unique_ptr<TestPeer> client_;
};

bool WatchTest::expectAtWatcher(const QString& text, int timeoutMs) {
    if (served_.peer->expect(text, kServerIp, timeoutMs))
        return true;
    qWarning().noquote() << served_.peer->lastError() << served_.server->transcript();
    return false;
}

bool WatchTest::expectIdleOnlineAtWatcher() {
    const std::optional<Datagram> got = served_.peer->waitForDatagram();
    static const QRegularExpression kIdleOnline(QStringLiteral("^online:[0-9]:0:0:0:$"));
    if (got && got->sender == kServerIp && kIdleOnline.match(got->text).hasMatch())
        return true;
    qWarning().noquote() << "expected online:, got" << (got ? got->text : QStringLiteral("nothing"))
                         << served_.server->transcript();
    return false;
}

void WatchTest::initTestCase() {
    served_ = startServer(kServerIp, kWatcherIp,
                          [](KestroProcess& server) { server.setPhonebook(kPhonebook); }, {},
                          {kClientIp, kRealWatchClientIp});
    QVERIFY2(served_.ok(), qPrintable(served_.error));
    client_ = std::make_unique<TestPeer>(kClientIp, served_.port);
    QVERIFY(client_->isBound());
}

void WatchTest::listAnswersThePhonebook() {
    QVERIFY2(served_.peer->obtainToken(kServerIp), qPrintable(served_.peer->lastError()));
    served_.peer->sendBearing(QStringLiteral("list"), kServerIp);
    for (const char* answer : {"entry:Office", "entry:Home", "entry:Flaky", "entries:3"})
        QVERIFY(expectAtWatcher(QString::fromLatin1(answer)));
}

void WatchTest::lineThatDropsByItselfReachesTheWatcher() {
    served_.peer->sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY(expectAtWatcher(QStringLiteral("uplink:none")));
    QElapsedTimer sinceDial;
    sinceDial.start();
    client_->send(QStringLiteral("connect:Flaky"), kServerIp);
    QVERIFY(expectAtWatcher(QStringLiteral("uplink:8192:Flaky")));
    QVERIFY(expectIdleOnlineAtWatcher());
    // The line goes 3 s after the dial; the watcher hears of it within 2 s of that.
    const qint64 left = std::max<qint64>(0, kFlakyLifetimeMs - sinceDial.elapsed());
    QVERIFY(expectAtWatcher(QStringLiteral("uplink:none"), int(left) + kNoticeWithinMs));
    served_.peer->sendBearing(QStringLiteral("unwatch"), kServerIp);
    QVERIFY2(served_.peer->expectNothingBeforeReady(kServerIp),
             qPrintable(served_.peer->lastError()));
    while (client_->waitForDatagram(500)) {
    }
}

void WatchTest::watcherSeesTheDialOfAnotherClient() {
    served_.peer->sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY(expectAtWatcher(QStringLiteral("uplink:none")));
    client_->send(QStringLiteral("connect:Office"), kServerIp);
    for (const char* state :
         {"uplink:1:Office", "uplink:2:Office", "uplink:3:Office", "uplink:8192:Office"}) {
        QVERIFY(expectAtWatcher(QString::fromLatin1(state)));
    }
    QVERIFY(expectIdleOnlineAtWatcher());
    // The line stays up: nothing more, not even a repeat. A repeat would come from the server's
    // look at the line every 500 ms, which nothing on the wire marks: a few looks' time.
    QVERIFY2(served_.peer->expectNothingWithin(kFewWatchLooksMs),
             qPrintable(served_.peer->lastError()));
    // The client was served as ever.
    QVERIFY(client_->expect(QStringLiteral("message:Connecting with 'Office'"), kServerIp));
    served_.peer->sendBearing(QStringLiteral("unwatch"), kServerIp);
}

void WatchTest::watcherOutsideThePrefixGetsNothing() {
    const quint16 port = freePort({kFilteredServerIp, kInsiderIp, kStrangerIp});
    QVERIFY(port != 0);
    TestPeer insider(kInsiderIp, port);
    TestPeer stranger(kStrangerIp, port);
    QVERIFY(insider.isBound() && stranger.isBound());
    KestroProcess server(port);
    server.setBindAddress(kFilteredServerIp);
    server.setPhonebook(kPhonebook);
    QVERIFY(server.start({QStringLiteral("/server"), QStringLiteral("/127.0.0.6")}));
    // The prefix doubles as the target of the server's own start-up ping.
    QVERIFY2(insider.expect(QStringLiteral("ping"), kFilteredServerIp),
             qPrintable(insider.lastError() + server.transcript()));
    // The prefix takes effect when the start-up wait is over.
    QElapsedTimer waited;
    waited.start();
    bool answered = true;
    while (answered && waited.elapsed() < kDefaultTimeoutMs) {
        stranger.send(QStringLiteral("ping"), kFilteredServerIp);
        answered = stranger.waitForDatagram(500).has_value();
    }
    QVERIFY2(!answered, "the stranger is still answered");

    stranger.send(QStringLiteral("verify:"), kFilteredServerIp);
    stranger.send(QStringLiteral("watch"), kFilteredServerIp);
    stranger.send(QStringLiteral("list"), kFilteredServerIp);
    QVERIFY2(insider.obtainToken(kFilteredServerIp),
             qPrintable(insider.lastError() + server.transcript()));
    insider.sendBearing(QStringLiteral("watch"), kFilteredServerIp);
    QVERIFY2(insider.expect(QStringLiteral("uplink:none"), kFilteredServerIp),
             qPrintable(insider.lastError() + server.transcript()));
    insider.send(QStringLiteral("connect:Flaky"), kFilteredServerIp);
    // The insider watches too: once it has heard of the line's end, every notice of the dial
    // has gone out, and its "ready" comes after them.
    const QDeadlineTimer deadline(kFlakyLifetimeMs + kNoticeWithinMs + kDefaultTimeoutMs);
    QStringList heard;
    while (!heard.contains(QStringLiteral("uplink:none")) && !deadline.hasExpired()) {
        if (const auto d = insider.waitForDatagram(int(deadline.remainingTime())))
            heard << d->text;
    }
    QVERIFY2(heard.contains(QStringLiteral("uplink:none")), qPrintable(heard.join(u'|')));
    insider.send(QStringLiteral("ping"), kFilteredServerIp);
    bool ready = false;
    while (!ready) {
        const std::optional<Datagram> answer = insider.waitForDatagram();
        if (!answer)
            break;
        ready = answer->text == QLatin1String("ready");
    }
    QVERIFY2(ready, qPrintable(server.transcript()));
    QVERIFY2(stranger.expectNothingQueued(), qPrintable(stranger.lastError()));
}

// A headless `kestro /127.0.0.9 /watch` on the watch client's address; a test peer plays the
// server at 127.0.0.9.
static bool startWatchClient(KestroProcess& watcher) {
    watcher.setBindAddress(kWatchClientIp);
    return watcher.start({QStringLiteral("/127.0.0.9"), QStringLiteral("/watch")});
}

void WatchTest::headlessClientPrintsChangesAndSaysUnwatch() {
    const quint16 port = freePort({kWatchClientIp, kPlayedServerIp});
    QVERIFY(port != 0);
    TestPeer server(kPlayedServerIp, port);
    QVERIFY(server.isBound());
    KestroProcess watcher(port);
    QVERIFY(startWatchClient(watcher));

    QVERIFY2(server.expect(QStringLiteral("ping"), kWatchClientIp),
             qPrintable(server.lastError() + watcher.transcript()));
    server.send(QStringLiteral("ready"), kWatchClientIp);
    QVERIFY2(server.expect(QStringLiteral("verify:"), kWatchClientIp),
             qPrintable(server.lastError()));
    server.send(QStringLiteral("cookie:") + kPlayedToken, kWatchClientIp);
    QVERIFY2(server.expect(QStringLiteral("bearer:") + kPlayedToken + QStringLiteral(":watch"),
                           kWatchClientIp),
             qPrintable(server.lastError()));
    QVERIFY2(server.expect(QStringLiteral("bearer:") + kPlayedToken + QStringLiteral(":list"),
                           kWatchClientIp),
             qPrintable(server.lastError()));
    server.send(QStringLiteral("uplink:none"), kWatchClientIp);
    server.send(QStringLiteral("entry:Office"), kWatchClientIp);
    server.send(QStringLiteral("entries:1"), kWatchClientIp);
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: none")), qPrintable(watcher.transcript()));

    server.send(QStringLiteral("uplink:2:Office"), kWatchClientIp);
    server.send(QStringLiteral("uplink:2:Office"), kWatchClientIp);
    server.send(QStringLiteral("uplink:8192:Off\nice\x1b[2J"), kWatchClientIp);
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: 2 Office")),
             qPrintable(watcher.transcript()));
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: 8192 Off\\nice\\x1b[2J")),
             qPrintable(watcher.transcript()));
    QCOMPARE(watcher.outputLines().count(QStringLiteral("uplink: 2 Office")), 1);

    watcher.terminate();
    QVERIFY2(server.expect(QStringLiteral("bearer:") + kPlayedToken + QStringLiteral(":unwatch"),
                           kWatchClientIp),
             qPrintable(server.lastError() + watcher.transcript()));
    QVERIFY(watcher.waitForExit());
    QCOMPARE(watcher.exitCode(), 0);
}

void WatchTest::serverWithoutWatchModeIsReported() {
    const quint16 port = freePort({kWatchClientIp, kPlayedServerIp});
    QVERIFY(port != 0);
    TestPeer server(kPlayedServerIp, port);
    QVERIFY(server.isBound());
    KestroProcess watcher(port);
    QVERIFY(startWatchClient(watcher));
    QVERIFY2(server.expect(QStringLiteral("ping"), kWatchClientIp),
             qPrintable(server.lastError() + watcher.transcript()));
    server.send(QStringLiteral("ready"), kWatchClientIp);
    QVERIFY2(watcher.waitForErrorLine(
                 QStringLiteral("Kestro: Kestro-Server 127.0.0.9 does not support watching")),
             qPrintable(watcher.transcript()));
    QVERIFY(watcher.waitForExit());
    QCOMPARE(watcher.exitCode(), 1);
}

void WatchTest::headlessClientWatchesARealServer() {
    KestroProcess watcher(served_.port);
    watcher.setBindAddress(kRealWatchClientIp);
    QVERIFY(watcher.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/watch")}));
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: none")), qPrintable(watcher.transcript()));
    client_->send(QStringLiteral("connect:Flaky"), kServerIp);
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: 8192 Flaky")),
             qPrintable(watcher.transcript()));
    QVERIFY2(
        watcher.waitForLine(QStringLiteral("uplink: none"), kFlakyLifetimeMs + kNoticeWithinMs),
        qPrintable(watcher.transcript()));
    QStringList printed = watcher.outputLines();
    printed.removeIf(
        [](const QString& line) { return !line.startsWith(QLatin1String("uplink:")); });
    QCOMPARE(printed, (QStringList{"uplink: none", "uplink: 8192 Flaky", "uplink: none"}));
    watcher.terminate();
    QVERIFY(watcher.waitForExit());
    QCOMPARE(watcher.exitCode(), 0);
    while (client_->waitForDatagram(500)) {
    }
}

QTEST_GUILESS_MAIN(WatchTest)
#include "e2e_watch.moc"

// The idle hang-up seen from the wire: a real headless server with the simulated service and
// KESTRO_IDLE_MINUTES=1 dials a silent line for a test peer that also watches; a minute later
// the watcher gets "idling:5:1", the server's dialog counts down and consents, and the watcher
// gets "uplink:none"; a real headless watch client prints the idle notice. An unusable setting
// ends the start.
#include <QElapsedTimer>
#include <QTest>

#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kPeerIp = QStringLiteral("127.0.0.3");
const QString kWatchClientIp = QStringLiteral("127.0.0.4");

// Default script (connected 1.8 s after the dial), no traffic at all.
const QByteArray kPhonebook = "Quiet\t\t0\n";

constexpr int kIdleMs = 60000;
constexpr int kLateMs = 15000;  // how much later than the idle time a notice may come

}  // namespace

class IdleTest : public QObject {
    Q_OBJECT

  private slots:
    void quietLineIsHungUpAfterTheIdleTime();
    void unusableIdleTimeEndsTheStart_data();
    void unusableIdleTimeEndsTheStart();
};

// The next datagram from the server that is no report of the usage ("online:", which a server
// sends while a line is up and which this test does not look at); nullopt on the timeout.
static std::optional<QString> nextNotice(TestPeer& peer, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        const std::optional<Datagram> datagram =
            peer.waitForDatagram(int(timeoutMs - waited.elapsed()));
        if (!datagram)
            return std::nullopt;
        if (datagram->sender == kServerIp && !datagram->text.startsWith(QLatin1String("online:")))
            return datagram->text;
    }
    return std::nullopt;
}

void IdleTest::quietLineIsHungUpAfterTheIdleTime() {
    const ServedPeer served = startServer(
        kServerIp, kPeerIp,
        [](KestroProcess& server) {
            server.setPhonebook(kPhonebook);
            server.setEnvironment(QStringLiteral("KESTRO_IDLE_MINUTES"), QStringLiteral("1"));
        },
        {}, {kWatchClientIp});
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer& peer = *served.peer;

    QVERIFY2(peer.obtainToken(kServerIp), qPrintable(peer.lastError()));
    peer.sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY2(peer.expect(QStringLiteral("uplink:none"), kServerIp),
             qPrintable(peer.lastError() + server.transcript()));
    KestroProcess watcher(served.port);
    watcher.setBindAddress(kWatchClientIp);
    QVERIFY(watcher.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/watch")}));
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: none")), qPrintable(watcher.transcript()));

    // The peer dials; its answers and the watcher's notices come interleaved.
    peer.send(QStringLiteral("connect:Quiet"), kServerIp);
    QElapsedTimer sinceUp;
    bool answered = false;
    bool told = false;
    while (!answered || !told) {
        const std::optional<QString> text = nextNotice(peer, kDefaultTimeoutMs);
        QVERIFY2(text, qPrintable(server.transcript()));
        if (*text == QLatin1String("status:8192")) {
            answered = true;
            sinceUp.start();
        }
        told = told || *text == QLatin1String("uplink:8192:Quiet");
    }

    // A minute of silence, then the watcher is told first; the requester is not answered.
    const std::optional<QString> idling = nextNotice(peer, kIdleMs + kLateMs);
    QCOMPARE(idling.value_or(QStringLiteral("(nothing)")), QStringLiteral("idling:5:1"));
    QVERIFY2(sinceUp.elapsed() >= kIdleMs - 1000, qPrintable(QString::number(sinceUp.elapsed())));
    // Headless, the dialog counts down and consents.
    const std::optional<QString> end = nextNotice(peer, kLateMs);
    QCOMPARE(end.value_or(QStringLiteral("(nothing)")), QStringLiteral("uplink:none"));
    QVERIFY2(peer.expectNothingBeforeReady(kServerIp), qPrintable(peer.lastError()));
    QVERIFY2(server.outputLines().contains(QStringLiteral("hangup: ok")),
             qPrintable(server.transcript()));
    QVERIFY(!server.outputLines().contains(QStringLiteral("hangup: denied")));

    QVERIFY2(watcher.waitForLine(QStringLiteral("idling: hanging up in 5 s, idle for 1 min")),
             qPrintable(watcher.transcript()));
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: none")), qPrintable(watcher.transcript()));
    QCOMPARE(
        watcher.outputLines().count(QStringLiteral("idling: hanging up in 5 s, idle for 1 min")),
        1);
    watcher.terminate();
    QVERIFY(watcher.waitForExit());
    QCOMPARE(watcher.exitCode(), 0);
}

void IdleTest::unusableIdleTimeEndsTheStart_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("message");
    const QString english = QStringLiteral(
        "Kestro: KESTRO_IDLE_MINUTES=%1 is no idle time; use whole minutes from 0 (off) to 10080 "
        "(one week).");
    QTest::newRow("beyond a week") << "10081" << false << english.arg(QStringLiteral("10081"));
    QTest::newRow("fraction") << "1.5" << false << english.arg(QStringLiteral("1.5"));
    QTest::newRow("negative") << "-5" << false << english.arg(QStringLiteral("-5"));
    QTest::newRow("control characters are escaped") << "5\n"
                                                    << false << english.arg(QStringLiteral("5\\n"));
    QTest::newRow("German") << "viel" << true
                            << QString::fromUtf8(
                                   "Kestro: KESTRO_IDLE_MINUTES=viel ist keine Leerlaufzeit; "
                                   "möglich sind ganze Minuten von 0 (aus) bis 10080 (eine "
                                   "Woche).");
}

void IdleTest::unusableIdleTimeEndsTheStart() {
    QFETCH(QString, value);
    QFETCH(bool, german);
    QFETCH(QString, message);
    expectSettingEndsTheStart(kServerIp, kPhonebook, QStringLiteral("KESTRO_IDLE_MINUTES"), value,
                              german, message);
}

QTEST_GUILESS_MAIN(IdleTest)
#include "e2e_idle.moc"

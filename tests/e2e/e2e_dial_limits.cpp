// The dial limits and the hang-up of a dial, seen from the wire: a loop of dials from one address
// meets its limit and is answered with the exact refusal; a disconnect during a dial ends the dial
// at once, and its requester has the failure right away instead of after the dialing minute.
#include <QTest>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kPeerIp = QStringLiteral("127.0.0.3");
const QString kOtherIp = QStringLiteral("127.0.0.4");
const QString kClientIp = QStringLiteral("127.0.0.5");

// Dead: the dialer fails and nothing is ever listed, so a dial runs its whole minute unless
// it is hung up. Slow: listed at once and never connected.
const QByteArray kPhonebook = "Dead\tnone\nSlow\t2@0\n";

// The countdown of the hang-up dialog and the line-activity check take about six seconds.
constexpr int kHangupTimeoutMs = 20000;
// The answers that come "at once", with room for a loaded machine; the dial's minute is far off.
constexpr int kAtOnceMs = 3000;

// A server on kPhonebook that the peer at kPeerIp talks to, and room for a second sender at
// kOtherIp.
ServedPeer startDialServer() {
    return startServer(kServerIp, kPeerIp,
                       [](KestroProcess& server) { server.setPhonebook(kPhonebook); }, {},
                       {kOtherIp});
}

}  // namespace

class DialLimitsTest : public QObject {
    Q_OBJECT

  private slots:
    void loopOfDialsMeetsTheLimit();
    void disconnectBeforeTheLineIsListedEndsTheDial();
    void disconnectOfAListedDialEndsIt();
    void refusedClientEndsAsRefused();
    void unusableLimitEndsTheStart_data();
    void unusableLimitEndsTheStart();
};

namespace {

// One dial that is hung up before anything is listed: the requester's four answers, in order.
bool dialAndHangUp(TestPeer& peer, const KestroProcess& server) {
    const auto expect = [&](const QString& text) {
        if (peer.expect(text, kServerIp, kAtOnceMs))
            return true;
        qWarning().noquote() << peer.lastError() << server.transcript();
        return false;
    };
    peer.send(QStringLiteral("connect:Dead"), kServerIp);
    if (!expect(QStringLiteral("message:Connecting with 'Dead'")) ||
        !expect(QStringLiteral("status:2")))
        return false;
    peer.send(QStringLiteral("disconnect"), kServerIp);
    return expect(QStringLiteral("status:Disconnected")) &&
           expect(QStringLiteral("status:Connection failed"));
}

}  // namespace

void DialLimitsTest::loopOfDialsMeetsTheLimit() {
    // The default limits: 20 dials an hour from one address.
    const ServedPeer served = startDialServer();
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& peer = *served.peer;
    for (int i = 0; i < 20; ++i)
        QVERIFY2(dialAndHangUp(peer, *served.server), qPrintable(QString::number(i)));
    for (int i = 0; i < 3; ++i) {
        peer.send(QStringLiteral("connect:Dead"), kServerIp);
        QVERIFY2(peer.expect(QStringLiteral("message:Dial refused: too many dials from 127.0.0.3; "
                                            "try again in 60 min"),
                             kServerIp),
                 qPrintable(peer.lastError() + served.server->transcript()));
        QVERIFY2(peer.expectNothingBeforeReady(kServerIp), qPrintable(peer.lastError()));
    }
    // Another address still dials.
    TestPeer other(kOtherIp, served.port);
    QVERIFY(other.isBound());
    QVERIFY(dialAndHangUp(other, *served.server));
    // A refused dial shows nothing on the server.
    QVERIFY2(served.server->errorLines().isEmpty(), qPrintable(served.server->transcript()));
}

void DialLimitsTest::disconnectBeforeTheLineIsListedEndsTheDial() {
    const ServedPeer served = startDialServer();
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& dialer = *served.peer;
    TestPeer hanger(kOtherIp, served.port);
    QVERIFY(hanger.isBound());

    dialer.send(QStringLiteral("connect:Dead"), kServerIp);
    QVERIFY(dialer.expect(QStringLiteral("message:Connecting with 'Dead'"), kServerIp));
    QVERIFY(dialer.expect(QStringLiteral("status:2"), kServerIp));
    // Inside the dial: another sender's ping and its hang-up are answered at once, and the
    // dialer has its result right away: the dial ends with the event pass that served the
    // hang-up, so its failure is out before the server reads the hanger's next ping.
    hanger.send(QStringLiteral("ping"), kServerIp);
    QVERIFY2(hanger.expect(QStringLiteral("ready"), kServerIp, kAtOnceMs),
             qPrintable(hanger.lastError()));
    hanger.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY2(hanger.expect(QStringLiteral("status:Disconnected"), kServerIp, kAtOnceMs),
             qPrintable(hanger.lastError() + served.server->transcript()));
    QVERIFY2(hanger.expectNothingBeforeReady(kServerIp), qPrintable(hanger.lastError()));
    QVERIFY2(dialer.expect(QStringLiteral("status:Connection failed"), kServerIp, 0),
             qPrintable(dialer.lastError() + served.server->transcript()));
    QVERIFY2(dialer.expectNothingBeforeReady(kServerIp), qPrintable(dialer.lastError()));

    // The server is free again: nothing is active, and a new dial starts.
    hanger.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(hanger.expect(QStringLiteral("status:No active connection found"), kServerIp));
    QVERIFY(dialAndHangUp(dialer, *served.server));
}

void DialLimitsTest::disconnectOfAListedDialEndsIt() {
    const ServedPeer served = startDialServer();
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& dialer = *served.peer;
    TestPeer hanger(kOtherIp, served.port);
    QVERIFY(hanger.isBound());

    dialer.send(QStringLiteral("connect:Slow"), kServerIp);
    for (const char* text : {"message:Connecting with 'Slow'", "status:2", "status:2"})
        QVERIFY2(dialer.expect(QString::fromLatin1(text), kServerIp),
                 qPrintable(dialer.lastError()));
    hanger.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY2(hanger.expect(QStringLiteral("status:Disconnected"), kServerIp, kHangupTimeoutMs),
             qPrintable(hanger.lastError() + served.server->transcript()));
    QVERIFY2(dialer.expect(QStringLiteral("status:8193"), kServerIp, kAtOnceMs),
             qPrintable(dialer.lastError()));
    QVERIFY2(dialer.expect(QStringLiteral("status:Connection failed"), kServerIp, kAtOnceMs),
             qPrintable(dialer.lastError()));
    QVERIFY2(dialer.expectNothingBeforeReady(kServerIp), qPrintable(dialer.lastError()));
}

void DialLimitsTest::refusedClientEndsAsRefused() {
    // One dial an hour in all: the peer's uses it up, the real client is refused.
    const ServedPeer served = startServer(
        kServerIp, kPeerIp,
        [](KestroProcess& server) {
            server.setPhonebook(kPhonebook);
            server.setEnvironment(QStringLiteral("KESTRO_DIAL_LIMIT"), QStringLiteral("1/1"));
        },
        {}, {kClientIp});
    QVERIFY2(served.ok(), qPrintable(served.error));
    QVERIFY(dialAndHangUp(*served.peer, *served.server));

    KestroProcess client(served.port);
    client.setBindAddress(kClientIp);
    QVERIFY(client.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"Dead\"")}));
    QVERIFY2(client.waitForLine(
                 QStringLiteral("upper: Dial refused: too many dials; try again in 60 min")),
             qPrintable(client.transcript()));
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 2);
}

void DialLimitsTest::unusableLimitEndsTheStart_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("message");
    QTest::newRow("per address above total")
        << "30/20" << false
        << "Kestro: KESTRO_DIAL_LIMIT=30/20 is no dial limit; use off, PER_ADDRESS/TOTAL (per "
           "hour) or PER_ADDRESS/TOTAL/WINDOW such as 20/60/1h, counts of 1 to 100000, "
           "PER_ADDRESS at most TOTAL, a window of 1s to 7d.";
    QTest::newRow("German")
        << "viele" << true
        << QString::fromUtf8(
               "Kestro: KESTRO_DIAL_LIMIT=viele ist keine Wählgrenze; möglich sind off, "
               "PRO_ADRESSE/GESAMT (je Stunde) oder PRO_ADRESSE/GESAMT/ZEITRAUM wie 20/60/1h, "
               "Anzahlen von 1 bis 100000, PRO_ADRESSE höchstens GESAMT, ein Zeitraum von 1s bis "
               "7d.");
}

void DialLimitsTest::unusableLimitEndsTheStart() {
    QFETCH(QString, value);
    QFETCH(bool, german);
    QFETCH(QString, message);
    expectSettingEndsTheStart(kServerIp, kPhonebook, QStringLiteral("KESTRO_DIAL_LIMIT"), value,
                              german, message);
}

QTEST_GUILESS_MAIN(DialLimitsTest)
#include "e2e_dial_limits.moc"

// Hostile traffic from the wire against real processes: storms of requests, results and junk,
// and network text that tries to forge lines of the console trace. Each copy must stay alive,
// bounded and responsive, and every trace line must stay one line.
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.21");
const QString kClientIp = QStringLiteral("127.0.0.22");
const QString kStormIp = QStringLiteral("127.0.0.23");
const QString kProbeIp = QStringLiteral("127.0.0.24");

constexpr int kStorm = 20000;
constexpr int kStormSlice = 100;
// A storm's end to the answer of a "ping": the limit the server must keep.
constexpr int kAnswerAfterStormMs = 1000;

// The line of this entry comes up only after 200 s: a dial that stays in its waits.
const QByteArray kSlowPhonebook = "Slow\t0@200000\n";

// Every datagram that `peer` has received until `quietMs` pass without one.
QStringList drain(TestPeer& peer, int quietMs = 300) {
    QStringList texts;
    while (const auto d = peer.waitForDatagram(quietMs))
        texts << d->text;
    return texts;
}

// Milliseconds until the server answers "ping", or -1 after kAnswerAfterStormMs. Right after a
// storm the server's receive buffer may still be full and drop a datagram, as UDP may: the
// probe asks again every 100 ms.
qint64 pingUntilAnswered(TestPeer& probe) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < kAnswerAfterStormMs) {
        probe.send(QStringLiteral("ping"), kServerIp);
        const QDeadlineTimer next(100);
        while (!next.hasExpired()) {
            const auto d = probe.waitForDatagram(static_cast<int>(next.remainingTime()));
            if (d && d->text == QLatin1String("ready") && d->sender == kServerIp)
                return elapsed.elapsed();
        }
    }
    return -1;
}

}  // namespace

class HardeningTest : public QObject {
    Q_OBJECT

  private slots:
    void connectStormDuringADial();
    void resultStormEndsTheClientNormally_data();
    void resultStormEndsTheClientNormally();
    void networkTextCannotForgeLines_data();
    void networkTextCannotForgeLines();
    void junkStormLeavesBoundedLines();
    void leadingBlanksOfTheCommandLineAreRemoved();
};

void HardeningTest::connectStormDuringADial() {
    const ServedPeer served = startServer(
        kServerIp, kClientIp, [](KestroProcess& server) { server.setPhonebook(kSlowPhonebook); },
        {}, {kStormIp, kProbeIp});
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer& client = *served.peer;
    TestPeer storm(kStormIp, served.port);
    TestPeer probe(kProbeIp, served.port);
    QVERIFY(storm.isBound() && probe.isBound());

    client.send(QStringLiteral("connect:Slow"), kServerIp);
    QVERIFY2(client.expect(QStringLiteral("message:Connecting with 'Slow'"), kServerIp),
             qPrintable(client.lastError() + server.transcript()));
    QVERIFY2(client.expect(QStringLiteral("status:2"), kServerIp),
             qPrintable(client.lastError() + server.transcript()));

    // Within about a second, in slices that the server's receive buffer can take, collecting
    // the answers on the way.
    QStringList answers;
    for (int i = 0; i < kStorm; ++i) {
        storm.send(QStringLiteral("connect:Slow"), kServerIp);
        if (i % kStormSlice == kStormSlice - 1)
            answers << drain(storm, 1);
    }
    const qint64 answeredMs = pingUntilAnswered(probe);
    QVERIFY2(answeredMs >= 0, qPrintable(server.transcript()));
    qInfo("\"ready\" %lld ms after the storm", static_cast<long long>(answeredMs));
    QVERIFY(server.isRunning());

    // Every request that got through was answered at once, as for an entry already up; none
    // of them dialed. They all came before the probe's "ready", so their answers are in.
    answers << drain(storm, 0);
    QVERIFY(!answers.isEmpty());
    QCOMPARE(answers.count(QStringLiteral("message:'Slow'  already active")), answers.size());
    qInfo("%lld of %d requests reached the server and were answered",
          static_cast<long long>(answers.size()), kStorm);
    // The first dial goes on undisturbed: nothing more for its client while it polls (its
    // "ping" is served inside the dial's wait).
    QVERIFY2(client.expectNothingBeforeReady(kServerIp), qPrintable(client.lastError()));
    QVERIFY(server.isRunning());
}

void HardeningTest::resultStormEndsTheClientNormally_data() {
    QTest::addColumn<bool>("beforeRequest");
    QTest::newRow("after the request") << false;
    // Sent with "ready": the first result closes the window before the request can go out.
    QTest::newRow("between ready and the request") << true;
}

void HardeningTest::resultStormEndsTheClientNormally() {
    QFETCH(bool, beforeRequest);
    const quint16 port = freePort({kServerIp, kClientIp});
    QVERIFY(port != 0);
    TestPeer fakeServer(kServerIp, port);
    QVERIFY(fakeServer.isBound());
    KestroProcess client(port);
    client.setBindAddress(kClientIp);
    client.setAutoClose(true);
    // An old time stamp, so that the write at the unload shows.
    {
        QFile settings(client.settingsPath());
        QVERIFY(settings.open(QIODevice::ReadWrite));
        QVERIFY(settings.setFileTime(QDateTime::currentDateTime().addYears(-1),
                                     QFileDevice::FileModificationTime));
    }
    const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
    QVERIFY(client.start({QStringLiteral("/") + kServerIp, QStringLiteral("/disconnect")}));
    QVERIFY2(fakeServer.expect(QStringLiteral("ping"), kClientIp), qPrintable(client.transcript()));
    fakeServer.send(QStringLiteral("ready"), kClientIp);
    if (!beforeRequest) {
        QVERIFY2(fakeServer.expect(QStringLiteral("disconnect"), kClientIp),
                 qPrintable(fakeServer.lastError() + client.transcript()));
    }

    // All at once, as fast as the socket sends.
    for (int i = 0; i < kStorm; ++i)
        fakeServer.send(QStringLiteral("status:Disconnected"), kClientIp);

    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 0);
    const QStringList lines = client.outputLines();
    QCOMPARE(lines.count(QStringLiteral("lower: Disconnected")), 1);
    QCOMPARE(lines.count(QStringLiteral("closed")), 1);
    QCOMPARE(lines.last(), QStringLiteral("closed"));
    QVERIFY2(client.errorLines().isEmpty(), qPrintable(client.transcript()));
    // Whether the request went out before the first result or not, at most once.
    const QStringList sent = drain(fakeServer);
    QVERIFY2(sent.count(QStringLiteral("disconnect")) <= (beforeRequest ? 1 : 0) &&
                 sent.size() == sent.count(QStringLiteral("disconnect")),
             qPrintable(sent.join('|')));
    QVERIFY(QFileInfo(client.settingsPath()).lastModified() >= started);
    QFile settings(client.settingsPath());
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QVERIFY(settings.readAll().contains("AutoClose=1"));
}

void HardeningTest::networkTextCannotForgeLines_data() {
    QTest::addColumn<QString>("datagram");
    QTest::addColumn<bool>("onStderr");
    QTest::addColumn<QString>("line");    // what the datagram must produce, as one line
    QTest::addColumn<QString>("forged");  // what must not appear as a line

    QTest::newRow("CR and LF in a message")
        << "message:ok\rclosed\nclosed" << false << "upper: ok\\rclosed\\nclosed"
        << "closed";
    QTest::newRow("a trace line in a message")
        << "message:x\nlower: FAKE" << false << "upper: x\\nlower: FAKE"
        << "lower: FAKE";
    QTest::newRow("NUL and DEL in a message") << QString::fromLatin1(
                                                     "message:a\0b\x7f"
                                                     "c",
                                                     13)
                                              << false << "upper: a\\x00b\\x7fc"
                                              << "";
    QTest::newRow("a message box line in an incorrect command")
        << "bogus\nKestro: Close  failed" << true
        << "Kestro: bogus\\nKestro: Close  failed = incorrect Command got from 127.0.0.22"
        << "Kestro: Close  failed";
}

void HardeningTest::networkTextCannotForgeLines() {
    QFETCH(QString, datagram);
    QFETCH(bool, onStderr);
    QFETCH(QString, line);
    QFETCH(QString, forged);

    // What only a client shows is sent to a client by its server; the rest to a server.
    std::unique_ptr<KestroProcess> copy;
    std::unique_ptr<TestPeer> peer;
    if (onStderr) {
        ServedPeer served = startServer(kServerIp, kClientIp);
        QVERIFY2(served.ok(), qPrintable(served.error));
        copy = std::move(served.server);
        peer = std::move(served.peer);
        peer->send(datagram, kServerIp);
        // A ping after it: once "ready" is back, the datagram has been handled.
        peer->send(QStringLiteral("ping"), kServerIp);
        QVERIFY2(peer->expect(QStringLiteral("ready"), kServerIp),
                 qPrintable(peer->lastError() + copy->transcript()));
    } else {
        const quint16 port = freePort({kServerIp, kClientIp});
        QVERIFY(port != 0);
        peer = std::make_unique<TestPeer>(kServerIp, port);
        QVERIFY(peer->isBound());
        copy = std::make_unique<KestroProcess>(port);
        copy->setBindAddress(kClientIp);
        QVERIFY(copy->start({QStringLiteral("/") + kServerIp, QStringLiteral("/connect:Office")}));
        QVERIFY2(peer->expect(QStringLiteral("ping"), kClientIp), qPrintable(copy->transcript()));
        peer->send(QStringLiteral("ready"), kClientIp);
        QVERIFY2(peer->expect(QStringLiteral("connect:Office"), kClientIp),
                 qPrintable(peer->lastError() + copy->transcript()));
        peer->send(datagram, kClientIp);
    }

    const bool found = onStderr ? copy->waitForErrorLine(line) : copy->waitForLine(line);
    QVERIFY2(found, qPrintable(copy->transcript()));
    const QStringList lines = onStderr ? copy->errorLines() : copy->outputLines();
    if (!forged.isEmpty())
        QVERIFY2(!lines.contains(forged), qPrintable(copy->transcript()));
    QVERIFY(copy->isRunning());
}

void HardeningTest::junkStormLeavesBoundedLines() {
    const ServedPeer served = startServer(kServerIp, kClientIp, {}, {}, {kStormIp});
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer storm(kStormIp, served.port);
    QVERIFY(storm.isBound());

    QElapsedTimer stormTime;
    stormTime.start();
    const QString junk = QStringLiteral("junk ") + QString(995, QLatin1Char('j'));
    for (int i = 0; i < kStorm; ++i)
        storm.send(junk, kServerIp);
    const qint64 stormMs = stormTime.elapsed();

    QVERIFY(pingUntilAnswered(*served.peer) >= 0);
    QVERIFY(server.isRunning());
    // The boxes of the storm were written before the ping's answer; the harness reads them at
    // the next turn of its event loop.
    QVERIFY2(
        QTest::qWaitFor([&server] { return !server.errorLines().isEmpty(); }, kDefaultTimeoutMs),
        qPrintable(server.transcript()));

    // Without a display a box is one stderr line; at most about one a second reaches it, each
    // with the first 255 characters of the datagram and the mark of the cut.
    const QString expected = QStringLiteral("Kestro: ") + junk.left(255) + QChar(0x2026) +
                             QStringLiteral(" = incorrect Command got from 127.0.0.23");
    const QStringList lines = server.errorLines();
    QVERIFY2(!lines.isEmpty(), qPrintable(server.transcript()));
    QCOMPARE(lines.count(expected), lines.size());
    QVERIFY2(
        lines.size() <= 2 + stormMs / 1000,
        qPrintable(QStringLiteral("%1 lines in a storm of %2 ms").arg(lines.size()).arg(stormMs)));
}

void HardeningTest::leadingBlanksOfTheCommandLineAreRemoved() {
    const quint16 port = freePort({kServerIp});
    QVERIFY(port != 0);
    // Nothing to close, so close mode reports its failure: it read "/close", not an empty
    // first parameter.
    KestroProcess closer(port);
    QVERIFY(closer.start({QString(), QStringLiteral("/close")}));
    QVERIFY2(closer.waitForExit(), qPrintable(closer.transcript()));
    QCOMPARE(closer.errorLines(), QStringList{"Kestro: Close  failed"});
    QCOMPARE(closer.exitCode(), 1);
}

QTEST_GUILESS_MAIN(HardeningTest)
#include "e2e_hardening.moc"

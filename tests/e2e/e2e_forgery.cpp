// Forged datagrams from the wire against real processes: what only a client should receive,
// sent to a server, and replies sent to a client by anyone but the server it asked. A server
// must keep serving, unseen and quiet; a client must believe its server alone.
#include <QElapsedTimer>
#include <QTest>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.41");
const QString kClientIp = QStringLiteral("127.0.0.42");
const QString kForgerIp = QStringLiteral("127.0.0.43");

constexpr int kFlood = 2000;

}  // namespace

class ForgeryTest : public QObject {
    Q_OBJECT
  private slots:
    void serverIgnoresWhatOnlyClientsReceive_data();
    void serverIgnoresWhatOnlyClientsReceive();
    void serverStaysQuietUnderAFloodOfMessages();
    void prefixHoldsFromTheFirstDatagram();
    void clientBelievesOnlyItsServer_data();
    void clientBelievesOnlyItsServer();
};

void ForgeryTest::serverIgnoresWhatOnlyClientsReceive_data() {
    QTest::addColumn<QString>("datagram");
    QTest::newRow("canclos") << QStringLiteral("canclos");
    QTest::newRow("canclos with more") << QStringLiteral("canclosXYZ");
    QTest::newRow("connected code") << QStringLiteral("status:8192");
    QTest::newRow("disconnected code") << QStringLiteral("status:8193");
    QTest::newRow("disconnected result") << QStringLiteral("status:Disconnected");
    QTest::newRow("message") << QStringLiteral("message:Evil");
    QTest::newRow("uplink") << QStringLiteral("uplink:8192:Evil");
    QTest::newRow("entries") << QStringLiteral("entries:1");
}

void ForgeryTest::serverIgnoresWhatOnlyClientsReceive() {
    QFETCH(QString, datagram);
    // With the automatic close on, a result used to close the server's endpoint: still running,
    // deaf.
    const ServedPeer served =
        startServer(kServerIp, kClientIp, [](KestroProcess& server) { server.setAutoClose(true); });
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer& peer = *served.peer;
    const QStringList outputBefore = server.outputLines();

    peer.send(datagram, kServerIp);
    // Still serving, and nothing answered the datagram.
    QVERIFY2(peer.expectNothingBeforeReady(kServerIp),
             qPrintable(peer.lastError() + server.transcript()));
    QVERIFY2(server.isRunning(), qPrintable(server.transcript()));
    // Never shown: the hidden window stays hidden, nothing reaches the console.
    QCOMPARE(server.outputLines(), outputBefore);
    QVERIFY2(server.errorLines().isEmpty(), qPrintable(server.transcript()));
}

void ForgeryTest::serverStaysQuietUnderAFloodOfMessages() {
    const ServedPeer served = startServer(kServerIp, kClientIp, {}, {}, {kForgerIp});
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer forger(kForgerIp, served.port);
    QVERIFY(forger.isBound());
    const QStringList outputBefore = server.outputLines();

    for (int i = 0; i < kFlood; ++i) {
        forger.send(QStringLiteral("message:flood %1").arg(i), kServerIp);
        forger.send(QStringLiteral("status:%1").arg(i), kServerIp);
    }
    // Right after the flood the server's receive buffer may still be full and drop a ping, as
    // UDP may: it is asked until it answers.
    QVERIFY2(served.peer->waitUntilServing(kServerIp),
             qPrintable(served.peer->lastError() + server.transcript()));
    QCOMPARE(server.outputLines(), outputBefore);
    QVERIFY2(server.errorLines().isEmpty(), qPrintable(server.transcript()));
    // The peer's "ready" came after the flood was handled.
    QVERIFY2(forger.expectNothingQueued(), qPrintable(forger.lastError()));
}

void ForgeryTest::prefixHoldsFromTheFirstDatagram() {
    // The server's own handshake lasts two seconds, and it serves during it: the prefix must
    // hold for every datagram of that time too.
    const quint16 port = freePort({kServerIp, kClientIp, kForgerIp});
    QVERIFY(port != 0);
    TestPeer member(kClientIp, port);
    TestPeer outsider(kForgerIp, port);
    QVERIFY(member.isBound() && outsider.isBound());
    KestroProcess server(port);
    server.setBindAddress(kServerIp);
    QVERIFY(server.start({QStringLiteral("/server"), QStringLiteral("/") + kClientIp}));

    bool memberServed = false;
    QElapsedTimer sinceStart;
    sinceStart.start();
    while (sinceStart.elapsed() < 2500) {
        outsider.send(QStringLiteral("ping"), kServerIp);
        outsider.send(QStringLiteral("canclos"), kServerIp);
        member.send(QStringLiteral("ping"), kServerIp);
        while (const auto answer = member.waitForDatagram(50)) {
            if (answer->text == QLatin1String("ready") && answer->sender == kServerIp)
                memberServed = true;
        }
    }
    QVERIFY2(memberServed, qPrintable(server.transcript()));
    // A request of the member after the outsider's last datagrams, with an answer of its own
    // (the member may still hold "ready"s and the start-up "ping"): once it is in, whatever
    // the outsider drew is queued too.
    member.send(QStringLiteral("disconnect"), kServerIp);
    for (;;) {
        const auto answer = member.waitForDatagram();
        QVERIFY2(answer, qPrintable(server.transcript()));
        if (answer->text == QLatin1String("status:No active connection found"))
            break;
        QVERIFY2(answer->text == QLatin1String("ready") || answer->text == QLatin1String("ping"),
                 qPrintable(answer->text));
    }
    QVERIFY2(outsider.expectNothingQueued(), qPrintable(outsider.lastError()));
    QVERIFY2(server.isRunning(), qPrintable(server.transcript()));
}

void ForgeryTest::clientBelievesOnlyItsServer_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");  // the server's own final answer
    QTest::addColumn<int>("status");

    QTest::newRow("connect") << QStringList{QStringLiteral("/") + kServerIp,
                                            QStringLiteral("/connect:Office")}
                             << "connect:Office"
                             << "status:8192" << 0;
    QTest::newRow("disconnect") << QStringList{QStringLiteral("/") + kServerIp,
                                               QStringLiteral("/disconnect")}
                                << "disconnect"
                                << "status:Disconnect denied" << 2;
}

void ForgeryTest::clientBelievesOnlyItsServer() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, request);
    QFETCH(QString, answer);
    QFETCH(int, status);

    const quint16 port = freePort({kServerIp, kClientIp, kForgerIp});
    QVERIFY(port != 0);
    TestPeer fakeServer(kServerIp, port);
    TestPeer forger(kForgerIp, port);
    // Any local user of the server's host can send from the server's address, but not from its
    // port.
    TestPeer sameHost(kServerIp, freePort({kServerIp}));
    QVERIFY(fakeServer.isBound() && forger.isBound() && sameHost.isBound());
    KestroProcess client(port);
    client.setBindAddress(kClientIp);
    client.setAutoClose(true);
    QVERIFY(client.start(arguments));

    QVERIFY2(fakeServer.expect(QStringLiteral("ping"), kClientIp),
             qPrintable(fakeServer.lastError() + client.transcript()));
    // A forged "ready" is no answer: the request waits for the server's own.
    forger.send(QStringLiteral("ready"), kClientIp);
    sameHost.sendTo(QStringLiteral("ready"), kClientIp, port);
    // The client answers its server's "ping" in its wait, after the forged "ready"s.
    QVERIFY2(fakeServer.expectNothingBeforeReady(kClientIp), qPrintable(fakeServer.lastError()));
    fakeServer.send(QStringLiteral("ready"), kClientIp);
    QVERIFY2(fakeServer.expect(request, kClientIp),
             qPrintable(fakeServer.lastError() + client.transcript()));

    // Every final answer there is, and "canclos", from a third address or another port of the
    // server's: nothing changes.
    QVERIFY2(fakeServer.expectNothingBeforeReady(kClientIp), qPrintable(fakeServer.lastError()));
    const QStringList shownBefore = client.outputLines();
    for (const QString& forged :
         {QStringLiteral("status:8192"), QStringLiteral("status:8193"),
          QStringLiteral("status:Disconnected"), QStringLiteral("status:No such connection found"),
          QStringLiteral("message:'Office'  already active"), QStringLiteral("canclos")}) {
        forger.send(forged, kClientIp);
        sameHost.sendTo(forged, kClientIp, port);
    }
    QVERIFY2(fakeServer.expectNothingBeforeReady(kClientIp),
             qPrintable(fakeServer.lastError() + client.transcript()));
    QVERIFY2(client.isRunning(), qPrintable(client.transcript()));
    QCOMPARE(client.outputLines(), shownBefore);

    fakeServer.send(answer, kClientIp);
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), status);
}

QTEST_GUILESS_MAIN(ForgeryTest)
#include "e2e_forgery.moc"

// The request/reply exchanges of a real server, seen from the wire: the test plays the client and
// checks every datagram the server sends back, in order. One English server serves the ordinary
// scenarios one after another; a second server spends its minute on a dialer that never connects
// while the others run.
#include <QDeadlineTimer>
#include <QTest>

#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kPeerIp = QStringLiteral("127.0.0.3");
const QString kClientIp = QStringLiteral("127.0.0.4");
const QString kSlowServerIp = QStringLiteral("127.0.0.5");
const QString kSlowPeerIp = QStringLiteral("127.0.0.6");

// Office steps far enough apart that every state is seen once, whatever the load:
// state 1 is current when the server first looks (about 0.5 s after the dial).
const QByteArray kPhonebook =
    "Office\t1@0,2@1200,3@2000,8192@2800\n"
    "Home\n"
    "Busy\t8192@0,gone@3000\t100000\n"
    "Dead\tnone\n";

// A connect exchange can last a minute; the failure must come after that, with some slack.
constexpr int kDialTimeoutMs = 120000;
// The hang-up dialog counts down about six seconds before it consents.
constexpr int kHangupTimeoutMs = 20000;

}  // namespace

class ExchangeTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void serverAnswersPingWhileDialing();
    void disconnectWithoutConnection();
    void unknownEntry_data();
    void unknownEntry();
    void busyLineIsNotHungUp();
    void connectFollowsEveryState();
    void connectWhileUpIsRefused_data();
    void connectWhileUpIsRefused();
    void disconnectAfterCountdown();
    void germanServer();
    void realClientConnects();
    void realClientDisconnectsWithNothingUp();
    void realClientAsksForAnEntryNamedLikeAMode_data();
    void realClientAsksForAnEntryNamedLikeAMode();
    void dialerThatNeverConnectsFails();

  private:
    bool expectReply(const QString& text, int timeoutMs = kDefaultTimeoutMs);

    quint16 port_ = 0;
    std::unique_ptr<KestroProcess> server_;
    std::unique_ptr<TestPeer> peer_;

    quint16 slowPort_ = 0;
    std::unique_ptr<KestroProcess> slowServer_;
    std::unique_ptr<TestPeer> slowPeer_;
};

bool ExchangeTest::expectReply(const QString& text, int timeoutMs) {
    if (peer_->expect(text, kServerIp, timeoutMs))
        return true;
    qWarning().noquote() << peer_->lastError() << server_->transcript();
    return false;
}

void ExchangeTest::initTestCase() {
    slowPort_ = freePort({kSlowServerIp, kSlowPeerIp});
    QVERIFY(slowPort_ != 0);
    slowServer_ = std::make_unique<KestroProcess>(slowPort_);
    slowServer_->setBindAddress(kSlowServerIp);
    slowServer_->setPhonebook(kPhonebook);
    QVERIFY(slowServer_->start({QStringLiteral("/server")}));
    slowPeer_ = std::make_unique<TestPeer>(kSlowPeerIp, slowPort_);
    QVERIFY(slowPeer_->isBound());

    port_ = freePort({kServerIp, kPeerIp, kClientIp});
    QVERIFY(port_ != 0);
    server_ = std::make_unique<KestroProcess>(port_);
    server_->setBindAddress(kServerIp);
    server_->setPhonebook(kPhonebook);
    QVERIFY(server_->start({QStringLiteral("/server")}));
    peer_ = std::make_unique<TestPeer>(kPeerIp, port_);
    QVERIFY(peer_->isBound());

    QVERIFY2(slowPeer_->waitUntilServing(kSlowServerIp),
             qPrintable(slowPeer_->lastError() + slowServer_->transcript()));
    slowPeer_->send(QStringLiteral("connect:Dead"), kSlowServerIp);
    QVERIFY2(peer_->waitUntilServing(kServerIp),
             qPrintable(peer_->lastError() + server_->transcript()));
}

void ExchangeTest::serverAnswersPingWhileDialing() {
    QVERIFY2(slowPeer_->expect(QStringLiteral("message:Connecting with 'Dead'"), kSlowServerIp),
             qPrintable(slowPeer_->lastError() + slowServer_->transcript()));
    QVERIFY2(slowPeer_->expect(QStringLiteral("status:2"), kSlowServerIp),
             qPrintable(slowPeer_->lastError()));
    // The server is now inside its dialing loop and still handles other datagrams.
    slowPeer_->send(QStringLiteral("ping"), kSlowServerIp);
    QVERIFY2(slowPeer_->expect(QStringLiteral("ready"), kSlowServerIp),
             qPrintable(slowPeer_->lastError()));
}

void ExchangeTest::disconnectWithoutConnection() {
    peer_->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:No active connection found")));
    QVERIFY2(peer_->expectNothingBeforeReady(kServerIp), qPrintable(peer_->lastError()));
}

void ExchangeTest::unknownEntry_data() {
    QTest::addColumn<QString>("entry");
    QTest::newRow("not in phonebook") << QStringLiteral("Nowhere");
    QTest::newRow("wrong case") << QStringLiteral("office");
    QTest::newRow("empty") << QString();
}

void ExchangeTest::unknownEntry() {
    QFETCH(QString, entry);
    peer_->send(QStringLiteral("connect:") + entry, kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with '%1'").arg(entry)));
    QVERIFY(expectReply(QStringLiteral("status:No such connection found")));
    QVERIFY2(peer_->expectNothingBeforeReady(kServerIp), qPrintable(peer_->lastError()));
}

void ExchangeTest::busyLineIsNotHungUp() {
    const qsizetype dialogsBefore = server_->outputLines().count(QStringLiteral("hangup: shown"));

    peer_->send(QStringLiteral("connect:Busy"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with 'Busy'")));
    QVERIFY(expectReply(QStringLiteral("status:2")));
    QVERIFY(expectReply(QStringLiteral("status:8192")));

    // Data is flowing: refused without asking the server's user.
    peer_->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:Disconnect denied")));
    QCOMPARE(server_->outputLines().count(QStringLiteral("hangup: shown")), dialogsBefore);

    // The line drops by itself shortly after. Probe with a connect for an unknown entry, which
    // is refused while any line is up and changes nothing otherwise.
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    QString answer;
    while (!deadline.hasExpired()) {
        peer_->send(QStringLiteral("connect:Nowhere"), kServerIp);
        const auto reply = peer_->waitForDatagram();
        QVERIFY2(reply, "no answer to a connect request");
        answer = reply->text;
        if (answer != QLatin1String("message:'Busy'  already active"))
            break;
        QTest::qWait(300);
    }
    QCOMPARE(answer, QStringLiteral("message:Connecting with 'Nowhere'"));
    QVERIFY(expectReply(QStringLiteral("status:No such connection found")));
    QCOMPARE(server_->outputLines().count(QStringLiteral("hangup: shown")), dialogsBefore);
}

void ExchangeTest::connectFollowsEveryState() {
    peer_->send(QStringLiteral("connect:Office"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with 'Office'")));
    QVERIFY(expectReply(QStringLiteral("status:2")));  // the dialer has been launched
    QVERIFY(expectReply(QStringLiteral("status:1")));  // first state seen
    QVERIFY(expectReply(QStringLiteral("status:2")));
    QVERIFY(expectReply(QStringLiteral("status:3")));
    QVERIFY(expectReply(QStringLiteral("status:8192")));
    // Connected: the exchange is over.
    QVERIFY2(peer_->expectNothingBeforeReady(kServerIp), qPrintable(peer_->lastError()));
}

void ExchangeTest::connectWhileUpIsRefused_data() {
    QTest::addColumn<QString>("entry");
    QTest::newRow("same entry") << QStringLiteral("Office");
    QTest::newRow("other entry") << QStringLiteral("Home");
    QTest::newRow("unknown entry") << QStringLiteral("Nowhere");
}

void ExchangeTest::connectWhileUpIsRefused() {
    QFETCH(QString, entry);
    // Office is still up from connectFollowsEveryState.
    peer_->send(QStringLiteral("connect:") + entry, kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:'Office'  already active")));
    QVERIFY2(peer_->expectNothingBeforeReady(kServerIp), qPrintable(peer_->lastError()));
}

void ExchangeTest::disconnectAfterCountdown() {
    peer_->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:Disconnected"), kHangupTimeoutMs));
    // Nobody answered the dialog on the server, so its countdown consented.
    for (const char* line : {"hangup: shown", "hangup: 5 Seconds", "hangup: 1 Seconds",
                             "hangup: 0 Seconds", "hangup: ok"}) {
        QVERIFY2(server_->waitForLine(QString::fromLatin1(line)),
                 qPrintable(QStringLiteral("missing \"%1\"%2")
                                .arg(QString::fromLatin1(line), server_->transcript())));
    }
    QVERIFY(!server_->outputLines().contains(QStringLiteral("hangup: denied")));

    // The line really is gone.
    peer_->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:No active connection found")));
}

void ExchangeTest::germanServer() {
    const ServedPeer served = startServer(kServerIp, kPeerIp, [](KestroProcess& server) {
        server.setGerman();
        server.setPhonebook(kPhonebook);
    });
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& peer = *served.peer;
    const KestroProcess& server = *served.server;

    const auto check = [&](const char* text) {
        const bool ok = peer.expect(QString::fromUtf8(text), kServerIp);
        if (!ok)
            qWarning().noquote() << peer.lastError() << server.transcript();
        return ok;
    };
    peer.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(check("status:Keine Verbindung aktiv!"));
    peer.send(QStringLiteral("connect:Nowhere"), kServerIp);
    QVERIFY(check("message:Verbinden mit 'Nowhere'"));
    QVERIFY(check("status:Verbindung existiert nicht"));
    peer.send(QStringLiteral("connect:Office"), kServerIp);
    QVERIFY(check("message:Verbinden mit 'Office'"));
    QVERIFY(check("status:2"));
    QVERIFY(check("status:1"));
}

void ExchangeTest::realClientConnects() {
    KestroProcess client(port_);
    client.setBindAddress(kClientIp);
    client.setAutoClose(true);
    QVERIFY(client.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"Office\"")}));

    for (const char* line :
         {"shown", "upper: Connecting with 'Office'", "lower: Making connection...",
          "lower: Code 1", "lower: Making connection...", "lower: Code 3", "lower: Connectected!",
          "picture: success", "closed"}) {
        QVERIFY2(client.waitForLine(QString::fromLatin1(line)),
                 qPrintable(QStringLiteral("missing \"%1\"%2")
                                .arg(QString::fromLatin1(line), client.transcript())));
    }
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 0);
    QVERIFY2(client.errorLines().isEmpty(), qPrintable(client.transcript()));
    // The client's traffic went to the server only, not to the other peer on the port: the
    // client has exited, and the server's answers to it were sent before this "ready".
    QVERIFY2(peer_->expectNothingBeforeReady(kServerIp), qPrintable(peer_->lastError()));
}

void ExchangeTest::realClientDisconnectsWithNothingUp() {
    // Office is up after realClientConnects; take it down first through the wire.
    peer_->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:Disconnected"), kHangupTimeoutMs));

    KestroProcess client(port_);
    client.setBindAddress(kClientIp);
    client.setAutoClose(true);
    QVERIFY(client.start({QStringLiteral("/disconnect"), QStringLiteral("/127.0.0.2")}));
    for (const char* line : {"upper: Disconnecting", "shown", "lower: No active connection found",
                             "picture: failure", "closed"}) {
        QVERIFY2(client.waitForLine(QString::fromLatin1(line)),
                 qPrintable(QStringLiteral("missing \"%1\"%2")
                                .arg(QString::fromLatin1(line), client.transcript())));
    }
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    // Nothing to hang up: a refusal for a script.
    QCOMPARE(client.exitCode(), 2);
}

void ExchangeTest::realClientAsksForAnEntryNamedLikeAMode_data() {
    QTest::addColumn<QString>("entry");
    QTest::newRow("-1") << QStringLiteral("-1");
    QTest::newRow("-2") << QStringLiteral("-2");
    QTest::newRow("-3") << QStringLiteral("-3");
}

void ExchangeTest::realClientAsksForAnEntryNamedLikeAMode() {
    QFETCH(QString, entry);
    KestroProcess client(port_);
    client.setBindAddress(kClientIp);
    client.setAutoClose(true);
    // Beside the server's own copy: a close request would find it.
    client.shareRuntimeDirWith(*server_);
    QVERIFY(
        client.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"%1\"").arg(entry)}));

    // The server's answers to a connect of an unknown entry, as the client shows them.
    for (const QString& line : {QStringLiteral("upper: Connecting with '%1'").arg(entry),
                                QStringLiteral("lower: No such connection found"),
                                QStringLiteral("picture: failure"), QStringLiteral("closed")}) {
        QVERIFY2(client.waitForLine(line),
                 qPrintable(QStringLiteral("missing \"%1\"%2").arg(line, client.transcript())));
    }
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 2);
    QVERIFY2(client.errorLines().isEmpty(), qPrintable(client.transcript()));
    QVERIFY2(server_->isRunning(), qPrintable(server_->transcript()));
    // The server still serves, and the exchange went to the client only.
    peer_->send(QStringLiteral("ping"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("ready")));
}

void ExchangeTest::dialerThatNeverConnectsFails() {
    // Started in initTestCase: no connection ever shows up, so no state is reported and the
    // failure comes once the dialing minute is over.
    QVERIFY2(slowPeer_->expect(QStringLiteral("status:Connection failed"), kSlowServerIp,
                               kDialTimeoutMs),
             qPrintable(slowPeer_->lastError() + slowServer_->transcript()));
    QVERIFY2(slowPeer_->expectNothingBeforeReady(kSlowServerIp),
             qPrintable(slowPeer_->lastError()));
    QVERIFY(slowServer_->isRunning());
}

QTEST_GUILESS_MAIN(ExchangeTest)
#include "e2e_exchange.moc"

// A real server on the pppd backend, with the fake pppd of tests/doubles, a temporary peers
// directory and sysfs root: the exchanges on the wire, the argument vector pppd is given, and
// the choice of the backend at start-up.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kPeerIp = QStringLiteral("127.0.0.3");

// Log lines 1.5 s apart, so that the server's polling sees every state once.
const QByteArray kOffice = "/dev/ttyUSB1\n# fake: delay 1500\n";
// The fake pppd takes its orders from comment lines in the peers file. This one makes the connect
// script fail, which the dial test expects to see reported as exit status 8.
const QByteArray kBroken = "# fake: connect-fail\n# fake: delay 1000\n";

// Both limits apply to one expected reply, not to a whole dial.
constexpr int kDialTimeoutMs = 30000;
constexpr int kHangupTimeoutMs = 20000;

// A private bus address where nothing listens: no NetworkManager, whatever the host runs.
const QString kNoBus = QStringLiteral("unix:path=/nonexistent/kestro-test-bus");

}  // namespace

// The slots run in the order of their declaration and depend on it. The first dial expects an
// error log that is still empty, the failed dial then adds a line to it, and the argument test
// reads what exactly these two dials left behind. A dial inserted before the argument test changes
// its expected list, and that test cannot pass when run alone.
class PppdExchangeTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void connectAndDisconnect();
    void failedDialEndsAtOnce();
    void pppdIsCalledWithAnArgumentVector();
    void automaticChoice_data();
    void automaticChoice();
    void unavailableBackendEndsTheServer_data();
    void unavailableBackendEndsTheServer();

  private:
    void usePppd(KestroProcess& server) const;
    bool expectReply(const QString& text, int timeoutMs = kDefaultTimeoutMs);
    QString root() const { return dir_.path(); }

    // Declared before served_ and so destroyed after it: the directory that the server's settings
    // point into outlives served_.
    QTemporaryDir dir_;
    ServedPeer served_;
};

// Gives a server a complete, working pppd setup inside the temporary directory. It has to be
// called before the process starts, and a case that needs one setting different sets it again
// afterwards.
void PppdExchangeTest::usePppd(KestroProcess& server) const {
    server.setEnvironment(QStringLiteral("KESTRO_RAS"), QStringLiteral("pppd"));
    server.setEnvironment(QStringLiteral("KESTRO_PPPD"), QStringLiteral(KESTRO_FAKE_PPPD));
    server.setEnvironment(QStringLiteral("KESTRO_PPP_PEERS"), root() + QStringLiteral("/peers"));
    server.setEnvironment(QStringLiteral("KESTRO_SYSFS_NET"), root() + QStringLiteral("/sys"));
    server.setEnvironment(QStringLiteral("FAKE_PPPD_ARGS_LOG"), root() + QStringLiteral("/args"));
    server.setEnvironment(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), kNoBus);
}

// Returns a bool for the caller to wrap in QVERIFY, because a QVERIFY in here would leave only
// this helper and let the test run on. The warning adds the peer's error and the server's
// transcript, which the bare QVERIFY would not show.
bool PppdExchangeTest::expectReply(const QString& text, int timeoutMs) {
    if (served_.peer->expect(text, kServerIp, timeoutMs))
        return true;
    qWarning().noquote() << served_.peer->lastError() << served_.server->transcript();
    return false;
}

void PppdExchangeTest::initTestCase() {
    // A skip in initTestCase skips every test of the class, and it comes before anything has been
    // created or started.
    if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
        QSKIP("the fake pppd needs /usr/bin/python3");
    QVERIFY(dir_.isValid());
    QVERIFY(QDir().mkpath(root() + QStringLiteral("/peers")));
    QVERIFY(QDir().mkpath(root() + QStringLiteral("/sys")));
    for (const auto& [name, text] : {std::pair{"Office", kOffice}, std::pair{"Broken", kBroken},
                                     std::pair{"Office~", kOffice}}) {
        // The QFile closes at the end of each pass, so every peers file is flushed to disk before
        // the server starts.
        QFile peer(root() + QStringLiteral("/peers/") + QLatin1StringView(name));
        QVERIFY(peer.open(QIODevice::WriteOnly));
        peer.write(text);
    }
    served_ = startServer(kServerIp, kPeerIp, [this](KestroProcess& server) { usePppd(server); });
    QVERIFY2(served_.ok(), qPrintable(served_.error));
}

void PppdExchangeTest::connectAndDisconnect() {
    TestPeer& peer = *served_.peer;
    peer.send(QStringLiteral("connect:Office"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with 'Office'")));
    QVERIFY(expectReply(QStringLiteral("status:2")));  // pppd has been started
    QVERIFY(expectReply(QStringLiteral("status:2")));  // its connect script runs
    QVERIFY(expectReply(QStringLiteral("status:3"), kDialTimeoutMs));
    QVERIFY(expectReply(QStringLiteral("status:14"), kDialTimeoutMs));
    QVERIFY(expectReply(QStringLiteral("status:8192"), kDialTimeoutMs));
    QVERIFY2(peer.expectNothingBeforeReady(kServerIp), qPrintable(peer.lastError()));
    // The interface appears under the temporary sysfs root. The check at the end of this test that
    // ppp0 is gone means something only because it was seen here first.
    QVERIFY(QFile::exists(root() + QStringLiteral("/sys/ppp0/statistics/tx_bytes")));

    // The refusal names the active entry, Office, not the requested one. No pppd may be started
    // for this request: it would add a second Broken line to the argument log and fail the later
    // comparison.
    peer.send(QStringLiteral("connect:Broken"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:'Office'  already active")));

    peer.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:Disconnected"), kHangupTimeoutMs));
    QVERIFY(served_.server->waitForLine(QStringLiteral("hangup: ok")));
    // The second request shows that the server has dropped its record of the connection, not
    // merely announced the end.
    peer.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:No active connection found")));
    // pppd ended on SIGTERM and took its interface with it; a hang-up is no failed dial.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(root() + QStringLiteral("/sys/ppp0")), 10000);
    QVERIFY2(served_.server->errorLines().isEmpty(), qPrintable(served_.server->transcript()));
}

void PppdExchangeTest::failedDialEndsAtOnce() {
    TestPeer& peer = *served_.peer;
    QElapsedTimer timer;
    timer.start();
    peer.send(QStringLiteral("connect:Broken"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with 'Broken'")));
    QVERIFY(expectReply(QStringLiteral("status:2")));
    QVERIFY(expectReply(QStringLiteral("status:2")));
    // The connection went away with pppd: the line has ended, never "cancelled" (0).
    QVERIFY(expectReply(QStringLiteral("status:8193"), kDialTimeoutMs));
    QVERIFY(expectReply(QStringLiteral("status:Connection failed"), kDialTimeoutMs));
    // Measured from the request on. Each expectReply above may wait up to its own limit, so
    // together they could pass well after 30 s; this bounds the whole failure.
    QVERIFY2(timer.elapsed() < 30000, "the failure waited for the time limit");
    QVERIFY2(served_.server->waitForErrorLine(QStringLiteral(
                 "Kestro: Dialing 'Broken' failed: pppd exit status 8: the connect script failed "
                 "(Connect script failed)")),
             qPrintable(served_.server->transcript()));
    QVERIFY2(peer.expectNothingBeforeReady(kServerIp), qPrintable(peer.lastError()));
}

void PppdExchangeTest::pppdIsCalledWithAnArgumentVector() {
    QFile log(root() + QStringLiteral("/args"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QStringList names;
    // The log holds one JSON array per start of pppd. Its final newline leaves an empty last
    // piece, which is skipped; a line that is not valid JSON becomes an empty array and fails the
    // size check.
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonArray argv = QJsonDocument::fromJson(line).array();
        QCOMPARE(argv.size(), 6);
        QCOMPARE(argv.at(0).toString(), QStringLiteral(KESTRO_FAKE_PPPD));
        // Argument 2, the peer's path, is left out here and collected in names, since it is the
        // only one that differs between dials.
        const QStringList rest{argv.at(1).toString(), argv.at(3).toString(), argv.at(4).toString(),
                               argv.at(5).toString()};
        // The peers directory is not /etc/ppp/peers: each peer goes by its path.
        QCOMPARE(rest, (QStringList{"file", "nodetach", "logfd", "2"}));
        names << argv.at(2).toString();
    }
    QCOMPARE(names, (QStringList{root() + QStringLiteral("/peers/Office"),
                                 root() + QStringLiteral("/peers/Broken")}));
}

void PppdExchangeTest::automaticChoice_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("withPeers");
    QTest::addColumn<QString>("line");
    QTest::newRow("auto with peers")
        << "auto" << true << "Kestro: connection backend: pppd (KESTRO_RAS=auto)";
    QTest::newRow("unset with peers")
        << "" << true << "Kestro: connection backend: pppd (KESTRO_RAS=auto)";
    QTest::newRow("auto without peers")
        << "auto" << false << "Kestro: connection backend: sim (KESTRO_RAS=auto)";
}

void PppdExchangeTest::automaticChoice() {
    QFETCH(QString, setting);
    QFETCH(bool, withPeers);
    QFETCH(QString, line);
    const ServedPeer served = startServer(
        QStringLiteral("127.0.0.4"), QStringLiteral("127.0.0.5"), [&](KestroProcess& server) {
            usePppd(server);
            server.setEnvironment(QStringLiteral("KESTRO_RAS"), setting);
            // The sysfs directory stands in as a peers directory that exists but holds no peers,
            // unlike the missing path in the cases below.
            if (!withPeers)
                server.setEnvironment(QStringLiteral("KESTRO_PPP_PEERS"),
                                      root() + QStringLiteral("/sys"));
        });
    QVERIFY2(served.ok(), qPrintable(served.error));
    QCOMPARE(served.server->errorLines(), QStringList{line});
    // The simulation's built-in phonebook has Home; the peers directory has not.
    served.peer->send(QStringLiteral("connect:Home"), QStringLiteral("127.0.0.4"));
    QVERIFY(served.peer->expect(QStringLiteral("message:Connecting with 'Home'"),
                                QStringLiteral("127.0.0.4")));
    // Both backends answer "Connecting with" first, so only the reply after it tells them apart.
    if (withPeers) {
        QVERIFY(served.peer->expect(QStringLiteral("status:No such connection found"),
                                    QStringLiteral("127.0.0.4")));
    } else {
        QVERIFY(served.peer->expect(QStringLiteral("status:2"), QStringLiteral("127.0.0.4")));
    }
}

void PppdExchangeTest::unavailableBackendEndsTheServer_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("message");
    const QString missing = QStringLiteral("/nonexistent/kestro");
    QTest::newRow("no peers directory") << "pppd"
                                        << "KESTRO_PPP_PEERS" << missing << false
                                        << "Kestro: KESTRO_RAS=pppd: the peers directory " +
                                               missing + " cannot be read (KESTRO_PPP_PEERS).";
    QTest::newRow("no pppd program")
        << "pppd"
        << "KESTRO_PPPD" << missing << false
        << "Kestro: KESTRO_RAS=pppd: the program " + missing +
               " cannot be run (KESTRO_PPPD); pppd needs root or membership of the group dip.";
    // The expected text needs the bus address twice: whole for %1, and for %2 only what follows
    // the equals sign. That sign is at index 9 of "unix:path=/nonexistent/kestro-test-bus", so
    // mid(10) gives "/nonexistent/kestro-test-bus".
    QTest::newRow("no system bus, German")
        << "nm"
        << ""
        << "" << true
        << QStringLiteral(
               "Kestro: KESTRO_RAS=nm: der Systembus unter %1 ist nicht erreichbar "
               "(org.freedesktop.DBus.Error.FileNotFound: Failed to connect to socket "
               "%2: No such file or directory).")
               .arg(kNoBus, kNoBus.mid(kNoBus.indexOf(QLatin1Char('=')) + 1));
    QTest::newRow("unknown backend")
        << "ras"
        << ""
        << "" << false
        << "Kestro: KESTRO_RAS=ras names no connection backend; use auto, nm, pppd or sim.";
}

void PppdExchangeTest::unavailableBackendEndsTheServer() {
    QFETCH(QString, setting);
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(bool, german);
    QFETCH(QString, message);
    const quint16 port = freePort({QStringLiteral("127.0.0.6")});
    QVERIFY(port != 0);
    KestroProcess server(port);
    server.setBindAddress(QStringLiteral("127.0.0.6"));
    usePppd(server);
    // Set after usePppd, which has made everything else work, so that the row's own setting is
    // what stops the server.
    server.setEnvironment(QStringLiteral("KESTRO_RAS"), setting);
    if (!variable.isEmpty())
        server.setEnvironment(variable, value);
    if (german)
        server.setGerman();
    QVERIFY(server.start({QStringLiteral("/server")}));
    QVERIFY(server.waitForExit());
    QCOMPARE(server.exitCode(), 1);
    QCOMPARE(server.errorLines(), QStringList{message});

    // A client does not need the backend: the same setting does not stop it.
    KestroProcess client(port);
    // The client can take the server's address and port because the server has already exited.
    client.setBindAddress(QStringLiteral("127.0.0.6"));
    usePppd(client);
    client.setEnvironment(QStringLiteral("KESTRO_RAS"), setting);
    if (!variable.isEmpty())
        client.setEnvironment(variable, value);
    QVERIFY(client.start({QStringLiteral("/127.0.0.7"), QStringLiteral("/disconnect")}));
    QVERIFY(client.waitForExit());
    // value(0) gives an empty string when there are no error lines, so the check fails with the
    // transcript instead of reading past the list. The message is about the server it was sent to,
    // which shows that the client got past the backend setting.
    QVERIFY2(client.errorLines().value(0).endsWith(QStringLiteral("is not ready")),
             qPrintable(client.transcript()));
}

// The guiless main creates a QCoreApplication, enough for processes and timers, so no display is
// needed.
QTEST_GUILESS_MAIN(PppdExchangeTest)
#include "e2e_pppd.moc"

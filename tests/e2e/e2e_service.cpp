// The program as a service and as a tool of scripts: requests to end by signal, and the exit
// statuses of headless clients, against a test peer that plays the server and against a real
// server on the simulated connection service.
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// The loopback pairs keep the scenarios apart: .2 and .3 serve the tests that start their own
// server or peer, .4 and .5 the silent client, .6 and .7 the simulation. The last two pairs are in
// use from initTestCase on, while other tests come and go on .2 and .3.
const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kClientIp = QStringLiteral("127.0.0.3");
const QString kSilentPeerIp = QStringLiteral("127.0.0.4");
const QString kSilentClientIp = QStringLiteral("127.0.0.5");
const QString kSimServerIp = QStringLiteral("127.0.0.6");
const QString kSimClientIp = QStringLiteral("127.0.0.7");

// The tests dial these names, so an entry renamed here must be renamed there. Office and Home can
// be brought up and taken down; Busy connects but its disconnect is denied, as the last simulation
// row expects; Dead gives a dial that is still at status 2 when the signal arrives.
const QByteArray kPhonebook =
    "Office\t2@0,8192@300\n"
    "Home\t2@0,8192@300\n"
    "Busy\t8192@0\t100000\n"
    "Dead\tnone\n";

// 75 s of waiting for a final answer, with slack for a loaded machine.
constexpr int kNoAnswerTimeoutMs = 100000;
// A disconnect waits for the hang-up dialog's countdown of about six seconds.
constexpr int kClientTimeoutMs = 20000;

// The address repeats kServerIp as a literal, so the two change together. The quotes belong to the
// argument only: on the wire the request is connect:Office.
const QStringList kConnectOffice{QStringLiteral("/127.0.0.2"),
                                 QStringLiteral("/connect:\"Office\"")};
// clientExitStatusAgainstPeer compares its arguments with this list to choose the request it
// expects, so a disconnect row has to use exactly this list.
const QStringList kDisconnect{QStringLiteral("/127.0.0.2"), QStringLiteral("/disconnect")};

// Returns whatever is not a directory, at any depth, not only sockets: an empty result means that
// a copy left nothing at all in its runtime folder.
QStringList socketFilesBelow(const QString& directory) {
    QStringList found;
    // On Unix, Qt lists sockets only with QDir::System; without it the waits for the server's
    // window would time out and the checks for leftovers would pass unseen.
    QDirIterator it(directory,
                    QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Subdirectories come up in the iteration too and may outlive the process; only what lies
        // in them counts.
        if (!QFileInfo(path).isDir())
            found << path;
    }
    return found;
}

// A missing or unreadable file gives an empty array, so a comparison with the expected settings
// fails without a separate check that the file exists.
QByteArray fileContents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Qt Test runs the slots in the order of their declaration, and the members live through all of
// them. The silent client therefore waits out its time while the other tests run, and its own test
// has only the remainder left to wait; moving that test forward would lengthen the run.
class ServiceTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void signalEndsServer_data();
    void signalEndsServer();
    void signalEndsServerWhileDialing();
    void signalEndsWaitingClient();
    void clientExitStatusAgainstPeer_data();
    void clientExitStatusAgainstPeer();
    void clientExitStatusAgainstSimulation_data();
    void clientExitStatusAgainstSimulation();
    void clientWithoutFinalAnswerEndsWithFour();
    void helpAndVersion_data();
    void helpAndVersion();

  private:
    // A client whose server never answers beyond the handshake; started first, checked last.
    quint16 silentPort_ = 0;
    // Kept as a member so that its socket stays bound while the client waits. After initTestCase
    // nothing is sent from it.
    std::unique_ptr<TestPeer> silentPeer_;
    std::unique_ptr<KestroProcess> silentClient_;
    // Runs from the last progress message. If the tests in between took 30 s, 70 of the 100 s are
    // left for the final wait.
    QDeadlineTimer silentStart_;

    // A real server on the simulated service, for the table of client statuses.
    quint16 simPort_ = 0;
    // The state of the line lives in this one process, so it carries over from one row of the
    // simulation table to the next.
    std::unique_ptr<KestroProcess> simServer_;
};

// Any check that fails here keeps Qt Test from running the other tests, including those that need
// neither the silent client nor the simulation.
void ServiceTest::initTestCase() {
    // Both ends use the same port number on different addresses, so it has to be free on both; 0
    // means that none was found.
    silentPort_ = freePort({kSilentPeerIp, kSilentClientIp});
    QVERIFY(silentPort_ != 0);
    silentPeer_ = std::make_unique<TestPeer>(kSilentPeerIp, silentPort_);
    QVERIFY(silentPeer_->isBound());
    silentClient_ = std::make_unique<KestroProcess>(silentPort_);
    silentClient_->setBindAddress(kSilentClientIp);
    // Stores a 1, the opposite of what a client without a stored setting writes, so the last look
    // at the file can tell a kept setting from a default.
    silentClient_->setAutoClose(true);
    QVERIFY(silentClient_->start(
        {QStringLiteral("/127.0.0.4"), QStringLiteral("/connect:\"Office\"")}));
    QVERIFY2(silentPeer_->expect(QStringLiteral("ping"), kSilentClientIp),
             qPrintable(silentPeer_->lastError() + silentClient_->transcript()));
    // Without this answer the client would end with status 1 because its server is not ready, and
    // never get as far as waiting for a final answer.
    silentPeer_->send(QStringLiteral("ready"), kSilentClientIp);
    QVERIFY2(silentPeer_->expect(QStringLiteral("connect:Office"), kSilentClientIp),
             qPrintable(silentPeer_->lastError() + silentClient_->transcript()));
    // Progress, but never a final answer.
    silentPeer_->send(QStringLiteral("message:Connecting with 'Office'"), kSilentClientIp);
    // The final test looks for the label this produces, as proof that the client did receive
    // progress.
    silentPeer_->send(QStringLiteral("status:2"), kSilentClientIp);
    silentStart_ = QDeadlineTimer(kNoAnswerTimeoutMs);

    simPort_ = freePort({kSimServerIp, kSimClientIp});
    QVERIFY(simPort_ != 0);
    simServer_ = std::make_unique<KestroProcess>(simPort_);
    simServer_->setBindAddress(kSimServerIp);
    simServer_->setPhonebook(kPhonebook);
    QVERIFY(simServer_->start({QStringLiteral("/server")}));
}

void ServiceTest::signalEndsServer_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void ServiceTest::signalEndsServer() {
    QFETCH(int, signal);
    // With auto close set, the file written at the end must say 1. A server that forgot the
    // setting and wrote the default would say 0.
    const ServedPeer served =
        startServer(kServerIp, kClientIp, [](KestroProcess& server) { server.setAutoClose(true); });
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    // The server registers its window once its own start-up wait is over.
    QTRY_VERIFY_WITH_TIMEOUT(!socketFilesBelow(server.runtimeDir()).isEmpty(), kDefaultTimeoutMs);
    // Whatever is stored now, the unload writes the setting again.
    QVERIFY(QFile::remove(server.settingsFile()));

    // From here the order matters: the files are examined only after the process has ended, since
    // the settings are written and the socket is removed on the way out.
    QVERIFY(server.sendSignal(signal));
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 0);
    QVERIFY2(server.errorLines().isEmpty(), qPrintable(server.transcript()));
    QCOMPARE(fileContents(server.settingsFile()), QByteArray("[Settings]\nAutoClose=1\n"));
    QCOMPARE(socketFilesBelow(server.runtimeDir()), QStringList{});

    // Nothing is left to close, and nothing answers any more.
    KestroProcess closer(served.port);
    // The closer looks for a server in the runtime folder. With a folder of its own it would fail
    // even if the server's socket were still there, and the check would prove nothing.
    closer.shareRuntimeDirWith(server);
    QVERIFY(closer.start({QStringLiteral("/close")}));
    QVERIFY2(closer.waitForExit(), qPrintable(closer.transcript()));
    QCOMPARE(closer.exitCode(), 1);
    QCOMPARE(closer.errorLines(), QStringList{QStringLiteral("Kestro: Close  failed")});
    // The port is free: no copy of the server is left behind to answer.
    QVERIFY(portIsFree(kServerIp, served.port));
    // The server's end is local: its peer must not have been sent any datagram about it.
    QVERIFY2(served.peer->expectNothingQueued(), qPrintable(served.peer->lastError()));
}

void ServiceTest::signalEndsServerWhileDialing() {
    // Inside the dialing minute the server ends at once, not when the minute is over.
    const ServedPeer served = startServer(
        kServerIp, kClientIp, [](KestroProcess& server) { server.setPhonebook(kPhonebook); });
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer& peer = *served.peer;
    QTRY_VERIFY_WITH_TIMEOUT(!socketFilesBelow(server.runtimeDir()).isEmpty(), kDefaultTimeoutMs);
    peer.send(QStringLiteral("connect:Dead"), kServerIp);
    QVERIFY2(peer.expect(QStringLiteral("message:Connecting with 'Dead'"), kServerIp),
             qPrintable(peer.lastError()));
    // Status 2 shows that the dial is under way, so the signal that follows falls inside it and
    // not before it.
    QVERIFY2(peer.expect(QStringLiteral("status:2"), kServerIp), qPrintable(peer.lastError()));

    QVERIFY(server.sendSignal(SIGTERM));
    // The short limit is the point of the test: a server that sat out the dialing minute would
    // miss it by far.
    QVERIFY2(server.waitForExit(5000), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 0);
    QCOMPARE(socketFilesBelow(server.runtimeDir()), QStringList{});
}

// The peer takes the request and never answers it, so the client is still waiting when the signal
// comes. Ending on request gives 0, not the 4 of a client whose wait ran out.
void ServiceTest::signalEndsWaitingClient() {
    const quint16 port = freePort({kServerIp, kClientIp});
    QVERIFY(port != 0);
    TestPeer peer(kServerIp, port);
    KestroProcess client(port);
    client.setBindAddress(kClientIp);
    QVERIFY(client.start(kDisconnect));
    QVERIFY2(peer.expect(QStringLiteral("ping"), kClientIp), qPrintable(peer.lastError()));
    peer.send(QStringLiteral("ready"), kClientIp);
    QVERIFY2(peer.expect(QStringLiteral("disconnect"), kClientIp), qPrintable(peer.lastError()));
    QVERIFY(client.sendSignal(SIGTERM));
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(client.outputLines().last(), QStringLiteral("closed"));
    // No setting was stored beforehand, so the 0 is the default, written as the client ends.
    QCOMPARE(fileContents(client.settingsFile()), QByteArray("[Settings]\nAutoClose=0\n"));
}

// The statuses a script can tell apart: 0 when the line is as requested, 2 when the request failed
// or was refused, 3 when another entry holds the line. In each row the reply that decides comes
// last.
void ServiceTest::clientExitStatusAgainstPeer_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("germanClient");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<int>("status");

    // The parameter types turn a braced mix of QString and literals into a QStringList; a braced
    // list cannot be an operand of <<.
    const auto row = [](const char* name, const QStringList& arguments, bool german,
                        const QStringList& replies, int status) {
        QTest::newRow(name) << arguments << german << replies << status;
    };
    const QStringList c = kConnectOffice;
    const QStringList d = kDisconnect;
    const QString connecting = QStringLiteral("message:Connecting with 'Office'");
    row("connect: 8192", c, false, {connecting, "status:2", "status:8192"}, 0);
    // The entry named in the message decides: 'Office' is the one requested, so this is 0, while
    // 'Home' in the same sentence gives 3 further down.
    row("connect: already active, same entry", c, false, {"message:'Office'  already active"}, 0);
    row("connect: 8193 while making connection", c, false, {connecting, "status:2", "status:8193"},
        2);
    row("connect: 8193 after the password check", c, false, {connecting, "status:5", "status:8193"},
        2);
    row("connect: no such connection", c, false, {connecting, "status:No such connection found"},
        2);
    row("connect: connection failed", c, false,
        {connecting, "status:2", "status:Connection failed"}, 2);
    row("connect: another entry active", c, false, {"message:'Home'  already active"}, 3);
    // The client has to understand the reply in either language, whatever its own is; the next row
    // turns the languages round.
    row("connect: another entry active, German server", c, false, {"message:'Home'  bereits aktiv"},
        3);
    row("connect: another entry active, German client", c, true, {"message:'Home'  already active"},
        3);
    row("disconnect: disconnected", d, false, {"status:Disconnected"}, 0);
    row("disconnect: disconnected, German server", d, false, {"status:Verbindung wurde getrennt"},
        0);
    row("disconnect: denied", d, false, {"status:Disconnect denied"}, 2);
    row("disconnect: no active connection", d, false, {"status:No active connection found"}, 2);
}

// Plays the server's side of one request: handshake, request, then the row's replies. A fresh
// client and port for each row keep the rows independent of one another.
void ServiceTest::clientExitStatusAgainstPeer() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, germanClient);
    QFETCH(QStringList, replies);
    QFETCH(int, status);

    const quint16 port = freePort({kServerIp, kClientIp});
    QVERIFY(port != 0);
    TestPeer peer(kServerIp, port);
    QVERIFY(peer.isBound());
    KestroProcess client(port);
    client.setBindAddress(kClientIp);
    if (germanClient)
        client.setGerman();
    // Stored "never close": a headless client ends all the same, and leaves the setting alone.
    client.setAutoClose(false);
    QVERIFY(client.start(arguments));
    QVERIFY2(peer.expect(QStringLiteral("ping"), kClientIp),
             qPrintable(peer.lastError() + client.transcript()));
    peer.send(QStringLiteral("ready"), kClientIp);
    // Only two requests occur in the table, so whatever is not kDisconnect must be the connect for
    // Office.
    const QString request =
        arguments == kDisconnect ? QStringLiteral("disconnect") : QStringLiteral("connect:Office");
    QVERIFY2(peer.expect(request, kClientIp), qPrintable(peer.lastError() + client.transcript()));
    // The replies go out back to back without waiting for the client to show them, so it has to
    // handle them in order from its queue.
    for (const QString& reply : replies)
        peer.send(reply, kClientIp);

    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    // A plain comparison would show two numbers only; this message adds the client's transcript.
    QVERIFY2(
        client.exitCode() == status,
        qPrintable(QStringLiteral("exit %1%2").arg(client.exitCode()).arg(client.transcript())));
    QCOMPARE(client.outputLines().last(), QStringLiteral("closed"));
    QCOMPARE(fileContents(client.settingsFile()), QByteArray("[Settings]\nAutoClose=0\n"));
    QCOMPARE(socketFilesBelow(client.runtimeDir()), QStringList{});
}

void ServiceTest::clientExitStatusAgainstSimulation_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("germanClient");
    QTest::addColumn<int>("status");

    const auto connect = [](const char* entry) {
        return QStringList{QStringLiteral("/127.0.0.6"),
                           QStringLiteral("/connect:\"%1\"").arg(QString::fromLatin1(entry))};
    };
    const QStringList disconnect{QStringLiteral("/127.0.0.6"), QStringLiteral("/disconnect")};
    // In this order, on one server: each row leaves the line as the next one expects it.
    QTest::newRow("unknown entry") << connect("Nowhere") << false << 2;
    QTest::newRow("disconnect, nothing up") << disconnect << false << 2;
    // Brings up the line that the next four rows rely on. A row such as "Home while Office is up",
    // run by itself, would find no line up.
    QTest::newRow("connect Office") << connect("Office") << false << 0;
    QTest::newRow("Office again: already active") << connect("Office") << false << 0;
    QTest::newRow("Home while Office is up") << connect("Home") << false << 3;
    QTest::newRow("Home while Office is up, German client") << connect("Home") << true << 3;
    // Frees the line again, without which Busy would meet an active Office and end with 3.
    QTest::newRow("disconnect after the countdown") << disconnect << false << 0;
    QTest::newRow("connect Busy") << connect("Busy") << false << 0;
    QTest::newRow("disconnect denied, data flowing") << disconnect << false << 2;
}

// Each row is a new client process against the same server, so nothing but the server's line links
// the rows.
void ServiceTest::clientExitStatusAgainstSimulation() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, germanClient);
    QFETCH(int, status);

    KestroProcess client(simPort_);
    client.setBindAddress(kSimClientIp);
    if (germanClient)
        client.setGerman();
    QVERIFY(client.start(arguments));
    QVERIFY2(client.waitForExit(kClientTimeoutMs), qPrintable(client.transcript()));
    // The two transcripts are inserted in one call, so a percent sign and digit inside the first
    // cannot be taken for the place of the second.
    QVERIFY2(client.exitCode() == status,
             qPrintable(QStringLiteral("exit %1%2%3")
                            .arg(client.exitCode())
                            .arg(client.transcript(), simServer_->transcript())));
}

void ServiceTest::clientWithoutFinalAnswerEndsWithFour() {
    // Started in initTestCase; only progress ever arrived.
    QVERIFY2(silentClient_->waitForExit(int(silentStart_.remainingTime())),
             qPrintable(silentClient_->transcript()));
    // 4 means that no final answer came, as distinct from 2, where the server answered with a
    // failure.
    QCOMPARE(silentClient_->exitCode(), 4);
    QCOMPARE(silentClient_->outputLines().last(), QStringLiteral("closed"));
    // Proves that the progress arrived: the client gave up although its server had been heard
    // from.
    QVERIFY(silentClient_->outputLines().contains(QStringLiteral("lower: Making connection...")));
    // The stored setting stays as it was.
    QCOMPARE(fileContents(silentClient_->settingsFile()), QByteArray("[Settings]\nAutoClose=1\n"));
}

void ServiceTest::helpAndVersion_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<QString>("watchLine");  // the usage names every mode

    // KESTRO_VERSION must expand to a string literal for QStringLiteral to accept it. The empty
    // last column skips the check of the usage.
    QTest::newRow("version") << QStringList{"--version"} << false
                             << QStringLiteral("kestro %1").arg(QStringLiteral(KESTRO_VERSION))
                             << QString();
    QTest::newRow("help") << QStringList{"--help"} << false
                          << QStringLiteral("Usage: kestro /server [/ADDRESS-PREFIX]")
                          << QStringLiteral("       kestro /SERVER-ADDRESS /watch");
    // Lines are compared whole, indentation included: eight spaces here to match the width of
    // "Aufruf: ", seven in English for "Usage: ".
    QTest::newRow("help, German") << QStringList{"--help"} << true
                                  << QStringLiteral("Aufruf: kestro /server [/ADRESS-PR\u00c4FIX]")
                                  << QStringLiteral("        kestro /SERVER-ADRESSE /watch");
}

void ServiceTest::helpAndVersion() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, german);
    QFETCH(QString, firstLine);
    QFETCH(QString, watchLine);

    KestroProcess kestro(freePort({kClientIp}));
    kestro.setBindAddress(kClientIp);
    if (german)
        kestro.setGerman();
    QVERIFY(kestro.start(arguments));
    QVERIFY2(kestro.waitForExit(), qPrintable(kestro.transcript()));
    QCOMPARE(kestro.exitCode(), 0);
    // value(0) gives an empty string when nothing was printed, so the comparison fails cleanly
    // instead of reading past the end of the list.
    QCOMPARE(kestro.outputLines().value(0), firstLine);
    if (!watchLine.isEmpty())
        QVERIFY2(kestro.outputLines().contains(watchLine), qPrintable(kestro.transcript()));
    QVERIFY2(kestro.errorLines().isEmpty(), qPrintable(kestro.transcript()));
}

// The test process itself needs no display: it only starts copies of the program and reads their
// output.
QTEST_GUILESS_MAIN(ServiceTest)
#include "e2e_service.moc"

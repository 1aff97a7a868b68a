// Start-up of the kestro binary in its four modes, the handshake, the sender filter and the
// short messages every copy handles itself. The test plays the other end of the wire.
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kClientIp = QStringLiteral("127.0.0.3");
const QString kStrangerIp = QStringLiteral("127.0.0.4");

// Longer than a client keeps its window open after a final result (1 s), with room for load.
constexpr int kPastCloseDelayMs = 1500;

// A kestro client on 127.0.0.3 whose server is played by a test peer on 127.0.0.2.
struct ClientAndPeer {
    ClientAndPeer() : port(freePort({kServerIp, kClientIp})), peer(kServerIp, port), client(port) {
        client.setBindAddress(kClientIp);
    }
    bool ready() const { return port != 0 && peer.isBound(); }
    // Waits for the client's "ping" and answers "ready"; false when no ping came.
    bool answerPing() {
        if (!peer.expect(QStringLiteral("ping"), kClientIp))
            return false;
        peer.send(QStringLiteral("ready"), kClientIp);
        return true;
    }
    // Starts the client, answers its handshake and takes its request; false when any of that
    // did not happen as expected (transcript() tells what came instead).
    bool startThroughRequest(const QStringList& arguments, const QString& request) {
        return client.start(arguments) && answerPing() && peer.expect(request, kClientIp);
    }
    QString transcript() const { return peer.lastError() + client.transcript(); }

    quint16 port;
    TestPeer peer;
    KestroProcess client;
};

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

  private slots:
    void serverAnswersPing();
    void serverDropsSendersOutsideItsPrefix();
    void clientSendsItsRequestAfterReady_data();
    void clientSendsItsRequestAfterReady();
    void clientGivesUpWithoutServer();
    void argumentErrors_data();
    void argumentErrors();
    void clientShowsProgress_data();
    void clientShowsProgress();
    void clientShowsResults_data();
    void clientShowsResults();
    void closeEndsServerOfSameUser();
    void closeWithoutServerFails();
    void secondCopyOnSamePortIsRefused_data();
    void secondCopyOnSamePortIsRefused();
    void serverThatCannotBindEnds_data();
    void serverThatCannotBindEnds();
    void runtimeFolderOfAnotherUserIsRefused_data();
    void runtimeFolderOfAnotherUserIsRefused();
    void closeFindsAServerWithoutRuntimeDir();
    void serverEndsLocallyNotByCanclos();
    void unknownDatagramIsReported_data();
    void unknownDatagramIsReported();
    void badSettingEndsTheStart_data();
    void badSettingEndsTheStart();
    void badSecurePortEndsAClient();
};

void StartupTest::serverAnswersPing() {
    const ServedPeer served = startServer(kServerIp, kClientIp);
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer& peer = *served.peer;
    peer.send(QStringLiteral("ping"), kServerIp);
    QVERIFY2(peer.expect(QStringLiteral("ready"), kServerIp), qPrintable(peer.lastError()));
    // "ready" only sets a flag: the server must not answer it. The next datagram answers the
    // next request (not a ping: its "ready" could not be told from an answer to "ready").
    peer.send(QStringLiteral("ready"), kServerIp);
    peer.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY2(peer.expect(QStringLiteral("status:No active connection found"), kServerIp),
             qPrintable(peer.lastError() + server.transcript()));
    QVERIFY(server.isRunning());
    QVERIFY2(server.errorLines().isEmpty(), qPrintable(server.transcript()));
}

void StartupTest::serverDropsSendersOutsideItsPrefix() {
    const quint16 port = freePort({kServerIp, kClientIp, kStrangerIp});
    QVERIFY(port != 0);
    TestPeer insider(kClientIp, port);
    TestPeer stranger(kStrangerIp, port);
    QVERIFY(insider.isBound() && stranger.isBound());
    KestroProcess server(port);
    server.setBindAddress(kServerIp);
    QVERIFY(server.start({QStringLiteral("/server"), QStringLiteral("/127.0.0.3")}));

    // The prefix doubles as the target of the server's own start-up ping.
    QVERIFY2(insider.expect(QStringLiteral("ping"), kServerIp),
             qPrintable(insider.lastError() + server.transcript()));
    insider.send(QStringLiteral("ready"), kServerIp);

    // The prefix takes effect when the server's own start-up wait is over; until then every
    // sender is served. From the first unanswered ping on, the stranger must stay unanswered.
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    bool answered = true;
    while (answered && !deadline.hasExpired()) {
        stranger.send(QStringLiteral("ping"), kServerIp);
        answered = stranger.waitForDatagram(500).has_value();
    }
    QVERIFY2(!answered, "the stranger is still answered");
    stranger.send(QStringLiteral("ping"), kServerIp);
    stranger.send(QStringLiteral("bogus"), kServerIp);
    // The insider's ping is handled after the stranger's datagrams.
    QVERIFY2(insider.expectNothingBeforeReady(kServerIp), qPrintable(insider.lastError()));
    QVERIFY2(stranger.expectNothingQueued(), qPrintable(stranger.lastError()));
    // A dropped datagram is not even reported as an incorrect command: it is only counted, in
    // at most one line a minute, the first one at once.
    QCOMPARE(server.errorLines(),
             QStringList{QStringLiteral("kestro: 1 datagrams not admitted and dropped, the last "
                                        "from 127.0.0.4 on lo")});
}

void StartupTest::clientSendsItsRequestAfterReady_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("upperLabel");  // empty: the window stays hidden

    QTest::newRow("connect, quoted entry")
        << QStringList{QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"Office\"")}
        << QStringLiteral("connect:Office") << QString();
    QTest::newRow("connect, address last")
        << QStringList{QStringLiteral("/connect:\"Office\""), QStringLiteral("/127.0.0.2")}
        << QStringLiteral("connect:Office") << QString();
    QTest::newRow("connect, unquoted entry")
        << QStringList{QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:Office")}
        << QStringLiteral("connect:Office") << QString();
    QTest::newRow("connect, entry with space")
        << QStringList{QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"My Office\"")}
        << QStringLiteral("connect:My Office") << QString();
    QTest::newRow("address alone")
        << QStringList{QStringLiteral("/127.0.0.2")} << QStringLiteral("connect:") << QString();
    // An entry is only ever an entry, whatever its name.
    for (const char* name : {"-1", "-2", "-3"}) {
        QTest::addRow("connect, entry named %s", name)
            << QStringList{QStringLiteral("/127.0.0.2"),
                           QStringLiteral("/connect:\"%1\"").arg(QLatin1String(name))}
            << QStringLiteral("connect:") + QLatin1String(name) << QString();
    }
    QTest::newRow("disconnect") << QStringList{QStringLiteral("/127.0.0.2"),
                                               QStringLiteral("/disconnect")}
                                << QStringLiteral("disconnect")
                                << QStringLiteral("upper: Disconnecting");
}

void StartupTest::clientSendsItsRequestAfterReady() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, request);
    QFETCH(QString, upperLabel);

    ClientAndPeer setup;
    QVERIFY(setup.ready());
    TestPeer& fakeServer = setup.peer;
    KestroProcess& client = setup.client;
    QVERIFY(client.start(arguments));

    QVERIFY2(fakeServer.expect(QStringLiteral("ping"), kClientIp),
             qPrintable(fakeServer.lastError() + client.transcript()));
    // Nothing but the ping until the server says it is ready; the client answers its server's
    // own "ping" in the wait.
    QVERIFY2(fakeServer.expectNothingBeforeReady(kClientIp), qPrintable(fakeServer.lastError()));
    fakeServer.send(QStringLiteral("ready"), kClientIp);
    QVERIFY2(fakeServer.expect(request, kClientIp),
             qPrintable(fakeServer.lastError() + client.transcript()));
    QVERIFY2(fakeServer.expectNothingBeforeReady(kClientIp), qPrintable(fakeServer.lastError()));

    if (upperLabel.isEmpty()) {
        QVERIFY2(!client.outputLines().contains(QStringLiteral("shown")),
                 qPrintable(client.transcript()));
    } else {
        QVERIFY2(client.waitForLine(QStringLiteral("shown")), qPrintable(client.transcript()));
        QVERIFY2(client.outputLines().contains(upperLabel), qPrintable(client.transcript()));
    }

    // A client handles "canclos" like any copy: it ends.
    fakeServer.send(QStringLiteral("canclos"), kClientIp);
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 0);
}

void StartupTest::clientGivesUpWithoutServer() {
    const quint16 port = freePort({kServerIp, kClientIp});
    QVERIFY(port != 0);
    KestroProcess client(port);
    client.setBindAddress(kClientIp);
    QVERIFY(client.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"Office\"")}));

    QVERIFY2(
        client.waitForErrorLine(QStringLiteral("Kestro: Kestro-Server 127.0.0.2 is not ready")),
        qPrintable(client.transcript()));
    QVERIFY(client.waitForExit());
    QCOMPARE(client.exitCode(), 1);
    QVERIFY2(!client.outputLines().contains(QStringLiteral("shown")),
             qPrintable(client.transcript()));
}

void StartupTest::argumentErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("message");

    const QString missing = QStringLiteral("Kestro: Missing Parameter");
    QTest::newRow("no arguments") << QStringList{} << false << missing;
    QTest::newRow("three parameters")
        << QStringList{QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"Office\""),
                       QStringLiteral("/x")}
        << false << QStringLiteral("Kestro: To much parameters");
    QTest::newRow("connect without address")
        << QStringList{QStringLiteral("/connect:\"Office\"")} << false << missing;
    QTest::newRow("disconnect without address")
        << QStringList{QStringLiteral("/disconnect")} << false << missing;
    QTest::newRow("disconnect beats server, still needs address")
        << QStringList{QStringLiteral("/server"), QStringLiteral("/disconnect")} << false
        << missing;
    QTest::newRow("German, no arguments")
        << QStringList{} << true << QStringLiteral("Kestro: Parameter fehlt");
    QTest::newRow("German, three parameters")
        << QStringList{QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c")} << true
        << QStringLiteral("Kestro: Zu viele Parameter");
}

void StartupTest::argumentErrors() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, german);
    QFETCH(QString, message);

    const quint16 port = freePort({kClientIp});
    QVERIFY(port != 0);
    KestroProcess kestro(port);
    kestro.setBindAddress(kClientIp);
    if (german)
        kestro.setGerman();
    QVERIFY(kestro.start(arguments));
    QVERIFY2(kestro.waitForExit(), qPrintable(kestro.transcript()));
    QCOMPARE(kestro.exitCode(), 1);
    QCOMPARE(kestro.errorLines(), QStringList{message});
    QVERIFY2(!kestro.outputLines().contains(QStringLiteral("shown")),
             qPrintable(kestro.transcript()));
}

void StartupTest::clientShowsProgress_data() {
    QTest::addColumn<bool>("autoClose");
    // Headless, nobody could close the window: it closes on the final answer either way.
    QTest::newRow("auto close checked") << true;
    QTest::newRow("auto close unchecked") << false;
}

void StartupTest::clientShowsProgress() {
    QFETCH(bool, autoClose);

    ClientAndPeer setup;
    QVERIFY(setup.ready());
    TestPeer& fakeServer = setup.peer;
    KestroProcess& client = setup.client;
    client.setAutoClose(autoClose);
    QVERIFY2(setup.startThroughRequest(
                 {QStringLiteral("/127.0.0.2"), QStringLiteral("/connect:\"Office\"")},
                 QStringLiteral("connect:Office")),
             qPrintable(setup.transcript()));

    const auto reply = [&](const char* text) {
        fakeServer.send(QString::fromLatin1(text), kClientIp);
    };
    const auto seen = [&](const char* line) { return client.waitForLine(QString::fromUtf8(line)); };
    reply("message:Connecting with 'Office'");
    QVERIFY2(seen("shown"), qPrintable(client.transcript()));
    QVERIFY2(seen("upper: Connecting with 'Office'"), qPrintable(client.transcript()));
    reply("status:2");
    QVERIFY2(seen("lower: Making connection..."), qPrintable(client.transcript()));
    reply("status:3");
    QVERIFY2(seen("lower: Code 3"), qPrintable(client.transcript()));
    reply("status:5");
    QVERIFY2(seen("lower: Checking Password..."), qPrintable(client.transcript()));
    reply("status:8192");
    QVERIFY2(seen("lower: Connectected!"), qPrintable(client.transcript()));
    QVERIFY2(seen("picture: success"), qPrintable(client.transcript()));

    QVERIFY2(seen("closed"), qPrintable(client.transcript()));
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 0);
    QVERIFY2(!client.outputLines().contains(QStringLiteral("picture: failure")),
             qPrintable(client.transcript()));
}

void StartupTest::clientShowsResults_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("lowerLine");
    QTest::addColumn<QString>("pictureLine");
    QTest::addColumn<int>("exitStatus");  // -1: stays open

    // A disconnect client: "No such connection found" answers a connect, so it is not final.
    QTest::newRow("no such connection") << QStringLiteral("status:No such connection found")
                                        << QStringLiteral("lower: No such connection found")
                                        << QStringLiteral("picture: failure") << -1;
    QTest::newRow("disconnected") << QStringLiteral("status:Disconnected")
                                  << QStringLiteral("lower: Disconnected")
                                  << QStringLiteral("picture: success") << 0;
    // The success picture, but the line stays up: a refusal for a script.
    QTest::newRow("disconnect denied")
        << QStringLiteral("status:Disconnect denied") << QStringLiteral("lower: Disconnect denied")
        << QStringLiteral("picture: success") << 2;
    QTest::newRow("no active connection") << QStringLiteral("status:No active connection found")
                                          << QStringLiteral("lower: No active connection found")
                                          << QStringLiteral("picture: failure") << 2;
    QTest::newRow("cancelled") << QStringLiteral("status:0") << QStringLiteral("lower:  canceled")
                               << QStringLiteral("picture: failure") << -1;
}

void StartupTest::clientShowsResults() {
    QFETCH(QString, reply);
    QFETCH(QString, lowerLine);
    QFETCH(QString, pictureLine);
    QFETCH(int, exitStatus);

    ClientAndPeer setup;
    QVERIFY(setup.ready());
    TestPeer& fakeServer = setup.peer;
    KestroProcess& client = setup.client;
    client.setAutoClose(true);
    QVERIFY2(
        setup.startThroughRequest({QStringLiteral("/127.0.0.2"), QStringLiteral("/disconnect")},
                                  QStringLiteral("disconnect")),
        qPrintable(setup.transcript()));

    fakeServer.send(reply, kClientIp);
    QVERIFY2(client.waitForLine(lowerLine), qPrintable(client.transcript()));
    QVERIFY2(client.waitForLine(pictureLine), qPrintable(client.transcript()));
    if (exitStatus >= 0) {
        QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
        QCOMPARE(client.exitCode(), exitStatus);
        QCOMPARE(client.outputLines().last(), QStringLiteral("closed"));
    } else {
        // A final result closes the window kCloseDelayAfterResultMs (1 s) after it is shown, and
        // no event marks that this one will not: the client must outlast that delay.
        QVERIFY2(!client.waitForExit(kPastCloseDelayMs), qPrintable(client.transcript()));
    }
}

void StartupTest::closeEndsServerOfSameUser() {
    const ServedPeer served = startServer(kServerIp, kClientIp);
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;

    // The server becomes findable only once its own start-up wait is over; until then a close
    // attempt fails like one without any server, so try again for a while.
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    int closerExit = -1;
    QString closerTranscript;
    while (!deadline.hasExpired()) {
        KestroProcess closer(served.port);
        closer.shareRuntimeDirWith(server);
        QVERIFY(closer.start({QStringLiteral("/close")}));
        QVERIFY2(closer.waitForExit(), qPrintable(closer.transcript()));
        closerExit = closer.exitCode();
        closerTranscript = closer.transcript();
        if (closerExit == 0)
            break;
        QTest::qWait(300);
    }
    QVERIFY2(closerExit == 0, qPrintable(closerTranscript));
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 0);
}

void StartupTest::closeWithoutServerFails() {
    // A client of the same user is running, but it is no server.
    ClientAndPeer setup;
    QVERIFY(setup.ready());
    TestPeer& fakeServer = setup.peer;
    KestroProcess& client = setup.client;
    QVERIFY(client.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/disconnect")}));
    QVERIFY2(setup.answerPing(), qPrintable(fakeServer.lastError() + client.transcript()));
    QVERIFY2(client.waitForLine(QStringLiteral("shown")), qPrintable(client.transcript()));

    KestroProcess closer(setup.port);
    closer.shareRuntimeDirWith(client);
    QVERIFY(closer.start({QStringLiteral("/close")}));
    QVERIFY2(closer.waitForExit(), qPrintable(closer.transcript()));
    QCOMPARE(closer.exitCode(), 1);
    QCOMPARE(closer.errorLines(), QStringList{QStringLiteral("Kestro: Close  failed")});
    QVERIFY(client.isRunning());
}

void StartupTest::secondCopyOnSamePortIsRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");  // %1: the port

    QTest::newRow("server without prefix") << QStringList{QStringLiteral("/server")}
                                           << QStringLiteral(
                                                  "Kestro: Port %1 (KESTRO_PORT) is already in "
                                                  "use!");
    QTest::newRow("server with prefix")
        << QStringList{QStringLiteral("/server"), QStringLiteral("/127.0.0.3")}
        << QStringLiteral("Kestro: Port %1 (KESTRO_PORT) is already in use!");
}

void StartupTest::secondCopyOnSamePortIsRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const quint16 port = freePort({kServerIp, kClientIp});
    QVERIFY(port != 0);
    KestroProcess first(port);
    first.setBindAddress(kServerIp);
    QVERIFY(first.start({QStringLiteral("/server")}));
    TestPeer peer(kClientIp, port);
    QVERIFY2(peer.waitUntilServing(kServerIp), qPrintable(peer.lastError() + first.transcript()));

    KestroProcess second(port);
    second.setBindAddress(kServerIp);
    QVERIFY(second.start(arguments));
    QVERIFY2(second.waitForExit(), qPrintable(second.transcript()));
    QCOMPARE(second.exitCode(), 1);
    QCOMPARE(second.errorLines(), QStringList{message.arg(port)});

    // The first copy is unharmed.
    peer.send(QStringLiteral("ping"), kServerIp);
    QVERIFY2(peer.expect(QStringLiteral("ready"), kServerIp), qPrintable(peer.lastError()));
}

void StartupTest::serverThatCannotBindEnds_data() {
    QTest::addColumn<QString>("bind");  // KESTRO_BIND
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QString>("held");  // the port a socket of the test holds: plain, secure
    QTest::addColumn<bool>("german");
    // <port>: the plain port, <secure>: the secure port.
    QTest::addColumn<QString>("message");

    // An address this host lacks is the unit tests' (test_startup): a real one would have to
    // lie outside loopback.
    QTest::newRow("port held by another program")
        << kServerIp << false << "plain" << false
        << "Kestro: Port <port> (KESTRO_PORT) is already in use!";
    QTest::newRow("port held by another program, German")
        << kServerIp << false << "plain" << true
        << "Kestro: Port <port> (KESTRO_PORT) wird bereits verwendet!";
    QTest::newRow("secure port held, keyed")
        << kServerIp << true << "secure" << false
        << "Kestro: Port <secure> (KESTRO_SECURE_PORT) is already in use!";
    QTest::newRow("plain port held, keyed")
        << kServerIp << true << "plain" << false
        << "Kestro: Port <port> (KESTRO_PORT) is already in use!";
}

// A server that holds no port would serve nothing and never end: it says which port or
// address it could not have, and which setting chose it, and ends.
void StartupTest::serverThatCannotBindEnds() {
    QFETCH(QString, bind);
    QFETCH(bool, keyed);
    QFETCH(QString, held);
    QFETCH(bool, german);
    QFETCH(QString, message);

    const quint16 port = freePort({kServerIp});
    const quint16 securePort = freePort({kServerIp});
    QVERIFY(port != 0 && securePort != 0 && port != securePort);
    QUdpSocket holder;
    if (!held.isEmpty()) {
        QVERIFY(holder.bind(QHostAddress(kServerIp), held == "plain" ? port : securePort,
                            QAbstractSocket::DontShareAddress));
    }
    QTemporaryDir keys;
    QVERIFY(keys.isValid());
    KestroProcess server(port);
    server.setBindAddress(bind);
    if (german)
        server.setGerman();
    if (keyed) {
        const QString keyFile = keys.filePath(QStringLiteral("gateway.key"));
        QVERIFY(writeKeyFile(keyFile, "gw",
                             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
        server.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"), keyFile);
        server.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"), QString::number(securePort));
    }
    QVERIFY(server.start({QStringLiteral("/server")}));
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 1);
    message.replace(QStringLiteral("<port>"), QString::number(port))
        .replace(QStringLiteral("<secure>"), QString::number(securePort));
    QCOMPARE(server.errorLines(), QStringList{message});
    QCOMPARE(server.outputLines(), QStringList{QStringLiteral("closed")});
}

void StartupTest::runtimeFolderOfAnotherUserIsRefused_data() {
    QTest::addColumn<QString>("flaw");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("why");  // <folder>: the runtime folder
    const QStringList server{QStringLiteral("/server")};
    const QStringList close{QStringLiteral("/close")};
    QTest::newRow("others may write, server")
        << "mode 0777" << server << false << "<folder> is open to group or others (mode 0777)";
    QTest::newRow("others may write, close")
        << "mode 0777" << close << false << "<folder> is open to group or others (mode 0777)";
    QTest::newRow("another user's, server")
        << "nobody's" << server << false << "<folder> belongs to another user";
    QTest::newRow("another user's, server, German")
        << "nobody's" << server << true
        << QString::fromUtf8("<folder> gehört einem anderen Benutzer");
}

// Without XDG_RUNTIME_DIR the windows' folder is kestro-UID in the shared temporary folder, where
// another user can make it first: a server there would start silently and /close would not find
// it. Both refuse such a folder and end with status 1.
void StartupTest::runtimeFolderOfAnotherUserIsRefused() {
    QFETCH(QString, flaw);
    QFETCH(QStringList, arguments);
    QFETCH(bool, german);
    QFETCH(QString, why);
    if (flaw == "nobody's" && ::geteuid() != 0)
        QSKIP("only root can give a folder to another user");
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString folder = temporary.filePath(QStringLiteral("kestro-%1").arg(::geteuid()));
    const QByteArray native = QFile::encodeName(folder);
    QCOMPARE(::mkdir(native.constData(), 0700), 0);
    if (flaw == "mode 0777")
        QCOMPARE(::chmod(native.constData(), 0777), 0);
    else
        QCOMPARE(::chown(native.constData(), 65534, 65534), 0);

    const quint16 port = freePort({kServerIp});
    QVERIFY(port != 0);
    KestroProcess copy(port);
    copy.setBindAddress(kServerIp);
    copy.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), QString());
    copy.setEnvironment(QStringLiteral("TMPDIR"), temporary.path());
    if (german)
        copy.setGerman();
    QVERIFY(copy.start(arguments));
    QVERIFY2(copy.waitForExit(), qPrintable(copy.transcript()));
    QCOMPARE(copy.exitCode(), 1);
    const QString line =
        german ? QString::fromUtf8(
                     "Kestro: Der Laufzeitordner %1 ist nicht verwendbar: %2. "
                     "Setzen Sie XDG_RUNTIME_DIR auf einen eigenen Ordner, oder "
                     "entfernen Sie %1, wenn ein anderer Benutzer ihn angelegt hat.")
               : QStringLiteral(
                     "Kestro: The runtime folder %1 cannot be used: %2. Set "
                     "XDG_RUNTIME_DIR to a folder of your own, or remove %1 if another "
                     "user made it.");
    // Qt says, on its own, where it puts its runtime files without XDG_RUNTIME_DIR.
    QStringList lines = copy.errorLines();
    lines.removeIf(
        [](const QString& l) { return l.startsWith(QStringLiteral("QStandardPaths: ")); });
    QCOMPARE(lines, QStringList{line.arg(folder, why.replace("<folder>", folder))});
    QCOMPARE(copy.outputLines(), QStringList());
}

void StartupTest::closeFindsAServerWithoutRuntimeDir() {
    // Without XDG_RUNTIME_DIR, the server makes its folder in TMPDIR, and /close finds it there.
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const auto withoutRuntimeDir = [&temporary](KestroProcess& copy) {
        copy.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), QString());
        copy.setEnvironment(QStringLiteral("TMPDIR"), temporary.path());
    };
    const ServedPeer served = startServer(kServerIp, kClientIp, withoutRuntimeDir);
    QVERIFY2(served.ok(), qPrintable(served.error));
    const QString folder = temporary.filePath(QStringLiteral("kestro-%1").arg(::geteuid()));
    QVERIFY(QFileInfo(folder).isDir());
    // The server registers its window once its start-up wait is over: /close is asked again
    // until it finds it, each time as soon as the last one has ended.
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    int closerExit = -1;
    QString closerTranscript;
    while (closerExit != 0 && !deadline.hasExpired()) {
        KestroProcess closer(served.port);
        withoutRuntimeDir(closer);
        QVERIFY(closer.start({QStringLiteral("/close")}));
        QVERIFY2(closer.waitForExit(), qPrintable(closer.transcript()));
        closerExit = closer.exitCode();
        closerTranscript = closer.transcript();
    }
    QVERIFY2(closerExit == 0, qPrintable(closerTranscript));
    QVERIFY2(served.server->waitForExit(), qPrintable(served.server->transcript()));
    QCOMPARE(served.server->exitCode(), 0);
}

void StartupTest::serverEndsLocallyNotByCanclos() {
    const ServedPeer served = startServer(kServerIp, kClientIp);
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer& peer = *served.peer;

    // "canclos" is for clients; the gateway's server ends only by a local request.
    peer.send(QStringLiteral("canclos"), kServerIp);
    QVERIFY2(peer.expectNothingBeforeReady(kServerIp), qPrintable(peer.lastError()));
    QVERIFY2(server.isRunning(), qPrintable(server.transcript()));
    server.terminate();
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 0);
}

void StartupTest::unknownDatagramIsReported_data() {
    QTest::addColumn<QString>("datagram");
    QTest::newRow("unknown word") << QStringLiteral("hello");
    QTest::newRow("ping with more after it") << QStringLiteral("pings");
    QTest::newRow("head in wrong case") << QStringLiteral("Connect:Office");
    QTest::newRow("single letter") << QStringLiteral("p");
}

void StartupTest::unknownDatagramIsReported() {
    QFETCH(QString, datagram);

    const ServedPeer served = startServer(kServerIp, kClientIp);
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    TestPeer& peer = *served.peer;

    peer.send(datagram, kServerIp);
    QVERIFY2(server.waitForErrorLine(
                 QStringLiteral("Kestro: %1 = incorrect Command got from 127.0.0.3").arg(datagram)),
             qPrintable(server.transcript()));
    // Reported locally only; the sender gets nothing, and the server carries on.
    QVERIFY2(peer.expectNothingBeforeReady(kServerIp), qPrintable(peer.lastError()));
}

void StartupTest::badSettingEndsTheStart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("message");
    const QString noPort =
        QStringLiteral(" is no port number; use a whole number from 1 to 65535.");
    // A server without a key took these silently.
    QTest::newRow("secure port 0") << "KESTRO_SECURE_PORT"
                                   << "0" << false << "Kestro: KESTRO_SECURE_PORT=0" + noPort;
    QTest::newRow("secure port 70000")
        << "KESTRO_SECURE_PORT"
        << "70000" << false << "Kestro: KESTRO_SECURE_PORT=70000" + noPort;
    QTest::newRow("secure port x") << "KESTRO_SECURE_PORT"
                                   << "x" << false << "Kestro: KESTRO_SECURE_PORT=x" + noPort;
    QTest::newRow("port, German")
        << "KESTRO_PORT"
        << "x" << true
        << QString::fromUtf8(
               "Kestro: KESTRO_PORT=x ist keine Portnummer; möglich sind ganze "
               "Zahlen von 1 bis 65535.");
    const QString noAddress = QStringLiteral(
        "Kestro: KESTRO_BIND=%1 is no list of IP addresses; use addresses of this computer "
        "separated by commas, such as 127.0.0.2 or ::1, each once and at most 16, or leave it "
        "unset for every local address.");
    QTest::newRow("bind") << "KESTRO_BIND"
                          << "gateway" << false << noAddress.arg("gateway");
    // Short and octal forms that address parsers read as another address.
    QTest::newRow("bind, one number") << "KESTRO_BIND"
                                      << "1" << false << noAddress.arg("1");
    QTest::newRow("bind, two numbers") << "KESTRO_BIND"
                                       << "127.1" << false << noAddress.arg("127.1");
    QTest::newRow("bind, octal") << "KESTRO_BIND"
                                 << "0177.0.0.2" << false << noAddress.arg("0177.0.0.2");
    QTest::newRow("phonebook with a line end")
        << "KESTRO_PHONEBOOK"
        << "/tmp/a\nb" << false
        << "Kestro: KESTRO_PHONEBOOK=/tmp/a\\nb is no usable path; a path has at most 4095 "
           "bytes and no control characters.";
    QTest::newRow("connection types")
        << "KESTRO_NM_TYPES"
        << "," << false
        << "Kestro: KESTRO_NM_TYPES=, is no list of connection types; use NetworkManager "
           "connection types separated by commas, such as pppoe,gsm,vpn.";
}

void StartupTest::badSettingEndsTheStart() {
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(bool, german);
    QFETCH(QString, message);
    expectSettingEndsTheStart(kServerIp, QByteArray("Office\n"), name, value, german, message);
}

void StartupTest::badSecurePortEndsAClient() {
    // A client without a key reads the secure port too: a bad one ends it before it sends.
    ClientAndPeer c;
    QVERIFY(c.ready());
    c.client.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"), QStringLiteral("70000"));
    QVERIFY(c.client.start({QStringLiteral("/127.0.0.2"), QStringLiteral("/disconnect")}));
    QVERIFY2(c.client.waitForExit(), qPrintable(c.client.transcript()));
    QCOMPARE(c.client.exitCode(), 1);
    QCOMPARE(c.client.errorLines(),
             QStringList{QStringLiteral("Kestro: KESTRO_SECURE_PORT=70000 is no port number; use "
                                        "a whole number from 1 to 65535.")});
    QVERIFY2(c.peer.expectNothingQueued(), qPrintable(c.peer.lastError()));
}

QTEST_GUILESS_MAIN(StartupTest)
#include "e2e_startup.moc"

// The connect and disconnect exchanges of a real server with KESTRO_RAS=nm, against the
// NetworkManager double on private buses, seen from the wire. The gateway's LAN profile is up
// all the time and must stay up. Two more servers, on a second double, spend their dials on a
// refused profile and on a profile whose device fails, while the ordinary scenarios run. The
// gateway server's usage record is read back after its dial and hang-up.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// Each server and the peer that talks to it have loopback addresses of their own, and a reply is
// checked against the address of the server it should come from. That keeps the exchanges of
// several servers running at once apart.
const QString kServerIp = QStringLiteral("127.0.1.2");
const QString kPeerIp = QStringLiteral("127.0.1.3");
const QString kLockedServerIp = QStringLiteral("127.0.1.4");
const QString kLockedPeerIp = QStringLiteral("127.0.1.5");
const QString kBrokenServerIp = QStringLiteral("127.0.1.6");
const QString kBrokenPeerIp = QStringLiteral("127.0.1.7");
const QString kAutoServerIp = QStringLiteral("127.0.1.8");
const QString kAutoPeerIp = QStringLiteral("127.0.1.9");

// The hang-up dialog counts down about six seconds before it consents.
constexpr int kHangupTimeoutMs = 20000;

// Device steps far enough apart that the server, polling ten times a second, sees each one.
const QJsonArray kGatewayProfiles{
    QJsonObject{{"id", "LAN"},
                {"type", "802-3-ethernet"},
                {"iface", "eth0"},
                {"behaviour", "normal up rate=5000"}},
    QJsonObject{{"id", "Office"},
                {"type", "pppoe"},
                {"iface", "ppp0"},
                {"behaviour", "normal steps=600:40,600:50,600:70,600:100"}},
    QJsonObject{
        {"id", "Mobile"}, {"type", "gsm"}, {"iface", "cdc-wdm0:wwan0"}, {"behaviour", "normal"}},
};
// Each failing dial has a NetworkManager of its own: on one, the dial that starts second would
// find the other's connection already active.
const QJsonArray kLockedProfiles{
    QJsonObject{{"id", "Locked"}, {"type", "pppoe"}, {"iface", "ppp1"}, {"behaviour", "refused"}},
};
// The first two steps, 40 and 50, are those of Office, so the dial begins alike with status 1 and
// 2. The third is 120, the failed state, in place of 70. The reason 14 comes back in the console
// line that failingDeviceFails looks for.
const QJsonArray kBrokenProfiles{
    QJsonObject{{"id", "Broken"},
                {"type", "pppoe"},
                {"iface", "ppp2"},
                {"behaviour", "fails steps=600:40,600:50,600:120 reason=14"}},
};

// tests/doubles/nm-double.sh with its own profiles and sysfs root; ended with the object.
class NmDoubleProcess {
  public:
    // bus_ is set only once start() has read an address, so it also tells whether there is a
    // connection to drop. Qt keeps named connections in a registry of its own, so resetting the
    // handle is not enough and the name must be disconnected too. The process is ended here in the
    // body, before the members go, so the double is stopped before its temporary directory is
    // removed.
    ~NmDoubleProcess() {
        if (bus_) {
            bus_.reset();
            QDBusConnection::disconnectFromBus(name_);
        }
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Writes the profiles, runs the script on them and connects to the bus it announces. The name
    // must differ between doubles: Qt looks connections up by name, and a second connectToBus with
    // a name in use would return the first double's connection.
    bool start(const QJsonArray& profiles, const QString& name) {
        name_ = name;
        QFile file(dir_.filePath(QStringLiteral("profiles.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(profiles).toJson()) < 0)
            return false;
        // Closing flushes the buffered text, so the script finds the whole file when it reads it.
        file.close();
        process_.start(
            QStringLiteral("/bin/bash"),
            {QStringLiteral(KESTRO_TEST_DOUBLES_DIR "/nm-double.sh"), QStringLiteral("--profiles"),
             file.fileName(), QStringLiteral("--sysfs"), sysfsRoot()});
        // Output can arrive in pieces, so this waits for a complete line and not just for some
        // bytes. The 15 seconds apply to each wait; a script that exits without a line also ends
        // the loop with false.
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(15000))
                return false;
        }
        const QByteArray line = process_.readLine().trimmed();
        // Cuts after the first equals sign only, because the address has one of its own:
        // DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/x gives unix:path=/tmp/x. A line without any is
        // taken whole and then rejected by the prefix check below.
        address_ = QString::fromLocal8Bit(line.mid(line.indexOf('=') + 1));
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, name_));
        return line.startsWith("DBUS_SYSTEM_BUS_ADDRESS=") && bus_->isConnected();
    }

    QString address() const { return address_; }
    QString sysfsRoot() const { return dir_.filePath(QStringLiteral("sysfs")); }

    // Points a server at this double.
    void configure(KestroProcess& server) const {
        // The three settings belong together: the backend, the private bus it talks to, and the
        // directory in which the double keeps the interface counters. With one of them left out,
        // the server would look at the machine's real bus or interfaces.
        server.setEnvironment(QStringLiteral("KESTRO_RAS"), QStringLiteral("nm"));
        server.setEnvironment(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        server.setEnvironment(QStringLiteral("KESTRO_SYSFS_NET"), sysfsRoot());
    }

    // Calls a method of the double's own interface, which sits on the NetworkManager object next
    // to the real one. QtDBus derives the D-Bus signature from the types in the variants, so
    // callers must pass the exact type, as in 100000u for an unsigned integer. It blocks until the
    // reply and gives false for an error; start() must have succeeded before.
    bool control(const QString& method, const QList<QVariant>& arguments) const {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.NetworkManager"),
                                           QStringLiteral("/org/freedesktop/NetworkManager"),
                                           QStringLiteral("org.kestro.NmDouble"), method);
        message.setArguments(arguments);
        return bus_->call(message).type() == QDBusMessage::ReplyMessage;
    }

    // The ids of NetworkManager's active connections.
    QStringList activeIds() const {
        // One call fetches the list and one more each id, so this is no snapshot: a connection
        // that leaves in between gives an empty string. The order is that of NetworkManager's
        // list, and the tests compare it too.
        QStringList ids;
        for (const QString& path : activePaths())
            ids << property(path,
                            QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"),
                            QStringLiteral("Id"))
                       .toString();
        return ids;
    }

  private:
    // A property comes wrapped twice: the reply's first argument is a QDBusVariant, and the value
    // lies inside it. An error reply holds no such argument, so the result is then an invalid
    // QVariant.
    QVariant property(const QString& path, const QString& interface, const QString& name) const {
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.NetworkManager"), path,
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << interface << name;
        const QDBusMessage reply = bus_->call(get);
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    // QtDBus does not unpack an array of object paths inside a variant by itself. It hands over a
    // QDBusArgument, which has to be streamed into a list of the right type.
    QStringList activePaths() const {
        QList<QDBusObjectPath> list;
        property(QStringLiteral("/org/freedesktop/NetworkManager"),
                 QStringLiteral("org.freedesktop.NetworkManager"),
                 QStringLiteral("ActiveConnections"))
                .value<QDBusArgument>() >>
            list;
        QStringList paths;
        for (const QDBusObjectPath& path : list)
            paths << path.path();
        return paths;
    }

    // Declared first and so destroyed last: the profiles and the sysfs tree outlive the process
    // that uses them.
    QTemporaryDir dir_;
    QProcess process_;
    QString name_;
    QString address_;
    std::unique_ptr<QDBusConnection> bus_;
};

// Tries the imports in a real interpreter, as only that shows whether the modules load. If python3
// itself is missing, the process never starts, waitForFinished gives false and the double counts
// as unavailable.
bool doubleAvailable() {
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QStringLiteral("import dbusmock, gi")});
    return probe.waitForFinished(20000) && probe.exitCode() == 0 &&
           QFile::exists(QStringLiteral("/usr/bin/dbus-daemon"));
}

}  // namespace

// Qt Test runs the slots in the order of their declaration, and these depend on it.
// connectFollowsEveryState brings Office up, the next two need it up, disconnectKeepsTheLan takes
// it down, and dialAndHangUpAreRecorded reads what that one session left. A slot moved, or run
// alone, can fail for want of the state before it.
class NmExchangeTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void lanIsNoActiveConnection();
    void entriesOutsideThePhonebook_data();
    void entriesOutsideThePhonebook();
    void connectFollowsEveryState();
    void connectWhileUpIsRefused();
    void busyLineIsNotHungUp();
    void disconnectKeepsTheLan();
    void dialAndHangUpAreRecorded();
    void refusedProfileFails();
    void failingDeviceFails();
    void explicitNmWithoutNetworkManager_data();
    void explicitNmWithoutNetworkManager();
    void automaticChoicePrefersNetworkManager_data();
    void automaticChoicePrefersNetworkManager();

  private:
    bool expectReply(const QString& text, int timeoutMs = kDefaultTimeoutMs);

    // The doubles stand before the servers, so the servers are destroyed first and do not lose
    // their bus while still running.
    NmDoubleProcess gateway_;
    NmDoubleProcess lockedNm_;
    NmDoubleProcess brokenNm_;
    ServedPeer main_;
    ServedPeer locked_;
    ServedPeer broken_;
    QTemporaryDir state_;  // the gateway server's usage record
};

// For the gateway server only. A QVERIFY around it would show no more than the expression, so the
// peer's error and the server's transcript are logged here.
bool NmExchangeTest::expectReply(const QString& text, int timeoutMs) {
    if (main_.peer->expect(text, kServerIp, timeoutMs))
        return true;
    qWarning().noquote() << main_.peer->lastError() << main_.server->transcript();
    return false;
}

void NmExchangeTest::initTestCase() {
    // A skip in initTestCase skips all the test functions, not just this one.
    if (!doubleAvailable())
        QSKIP("python3-dbusmock or dbus-daemon is missing");
    QVERIFY(gateway_.start(kGatewayProfiles, QStringLiteral("gateway")));
    QVERIFY(lockedNm_.start(kLockedProfiles, QStringLiteral("locked")));
    QVERIFY(brokenNm_.start(kBrokenProfiles, QStringLiteral("broken")));

    locked_ = startServer(kLockedServerIp, kLockedPeerIp,
                          [this](KestroProcess& server) { lockedNm_.configure(server); });
    QVERIFY2(locked_.ok(), qPrintable(locked_.error));
    broken_ = startServer(kBrokenServerIp, kBrokenPeerIp,
                          [this](KestroProcess& server) { brokenNm_.configure(server); });
    QVERIFY2(broken_.ok(), qPrintable(broken_.error));

    // Both dials start now and end while the other scenarios run.
    locked_.peer->send(QStringLiteral("connect:Locked"), kLockedServerIp);
    broken_.peer->send(QStringLiteral("connect:Broken"), kBrokenServerIp);
    QVERIFY2(
        locked_.peer->expect(QStringLiteral("message:Connecting with 'Locked'"), kLockedServerIp),
        qPrintable(locked_.peer->lastError() + locked_.server->transcript()));
    // The replies of both failing dials are taken up to this status. refusedProfileFails and
    // failingDeviceFails go on from the next one, so an expectation added or dropped here shifts
    // theirs.
    QVERIFY(locked_.peer->expect(QStringLiteral("status:2"), kLockedServerIp));
    QVERIFY2(
        broken_.peer->expect(QStringLiteral("message:Connecting with 'Broken'"), kBrokenServerIp),
        qPrintable(broken_.peer->lastError() + broken_.server->transcript()));
    QVERIFY(broken_.peer->expect(QStringLiteral("status:2"), kBrokenServerIp));

    // Only this server is given a usage record here, in a temporary directory, so the record holds
    // nothing from earlier runs or from the failing dials.
    main_ = startServer(kServerIp, kPeerIp, [this](KestroProcess& server) {
        gateway_.configure(server);
        server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"),
                              state_.filePath(QStringLiteral("usage.sqlite")));
    });
    QVERIFY2(main_.ok(), qPrintable(main_.error));
    QCOMPARE(gateway_.activeIds(), QStringList{QStringLiteral("LAN")});
}

void NmExchangeTest::lanIsNoActiveConnection() {
    // Office is not up yet, but the LAN is. The answer shows that an active ethernet profile does
    // not count as a connection that could be hung up.
    main_.peer->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:No active connection found")));
    QVERIFY2(main_.peer->expectNothingBeforeReady(kServerIp), qPrintable(main_.peer->lastError()));
}

// Each row fails for a different reason: no such profile, a profile that exists but is ethernet,
// and a name that differs from Office in case only.
void NmExchangeTest::entriesOutsideThePhonebook_data() {
    QTest::addColumn<QString>("entry");
    QTest::newRow("unknown") << QStringLiteral("Nowhere");
    QTest::newRow("the LAN profile") << QStringLiteral("LAN");
    QTest::newRow("wrong case") << QStringLiteral("office");
}

void NmExchangeTest::entriesOutsideThePhonebook() {
    QFETCH(QString, entry);
    // The announcement repeats the entry as it was sent and comes even for one that is then not
    // found.
    main_.peer->send(QStringLiteral("connect:") + entry, kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with '%1'").arg(entry)));
    QVERIFY(expectReply(QStringLiteral("status:No such connection found")));
    QVERIFY2(main_.peer->expectNothingBeforeReady(kServerIp), qPrintable(main_.peer->lastError()));
}

void NmExchangeTest::connectFollowsEveryState() {
    // Office's steps 40, 50, 70 and 100 give the statuses 1, 2, 14 and 8192 in this order. Status
    // 2 is expected twice, once for the launch before any device step and once for step 50, so the
    // repeated line is no duplicate.
    main_.peer->send(QStringLiteral("connect:Office"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with 'Office'")));
    QVERIFY(expectReply(QStringLiteral("status:2")));   // the dialer has been launched
    QVERIFY(expectReply(QStringLiteral("status:1")));   // device 40, prepare
    QVERIFY(expectReply(QStringLiteral("status:2")));   // 50, config
    QVERIFY(expectReply(QStringLiteral("status:14")));  // 70, ip-config
    QVERIFY(expectReply(QStringLiteral("status:8192")));
    QVERIFY2(main_.peer->expectNothingBeforeReady(kServerIp), qPrintable(main_.peer->lastError()));
    // Office stays up from here on, for the tests that follow.
    QCOMPARE(gateway_.activeIds(), (QStringList{QStringLiteral("LAN"), QStringLiteral("Office")}));
}

void NmExchangeTest::connectWhileUpIsRefused() {
    main_.peer->send(QStringLiteral("connect:Mobile"), kServerIp);
    // The reply names the connection that is up, Office, and not the requested Mobile. The two
    // spaces are part of the text on the wire.
    QVERIFY(expectReply(QStringLiteral("message:'Office'  already active")));
    QVERIFY2(main_.peer->expectNothingBeforeReady(kServerIp), qPrintable(main_.peer->lastError()));
}

void NmExchangeTest::busyLineIsNotHungUp() {
    // 100000 bytes a second each way on ppp0: the counters of its sysfs directory grow.
    QVERIFY(gateway_.control(QStringLiteral("SetRate"), {QStringLiteral("Office"), 100000u}));
    main_.peer->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:Disconnect denied")));
    // The rate must go back to zero, or the line would still count as busy and
    // disconnectKeepsTheLan would be denied as well.
    QVERIFY(gateway_.control(QStringLiteral("SetRate"), {QStringLiteral("Office"), 0u}));
    QCOMPARE(gateway_.activeIds(), (QStringList{QStringLiteral("LAN"), QStringLiteral("Office")}));
}

void NmExchangeTest::disconnectKeepsTheLan() {
    main_.peer->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:Disconnected"), kHangupTimeoutMs));
    QVERIFY(main_.server->waitForLine(QStringLiteral("hangup: ok")));
    // The server's answer and NetworkManager's list need not change at the same moment, so the
    // list is polled until only the LAN is left. The comparison after the loop decides, and on a
    // timeout it prints what was still active.
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    while (gateway_.activeIds() != QStringList{QStringLiteral("LAN")} && !deadline.hasExpired())
        QTest::qWait(100);
    QCOMPARE(gateway_.activeIds(), QStringList{QStringLiteral("LAN")});
    // With only the LAN left, a second request must find nothing to hang up.
    main_.peer->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:No active connection found")));
}

// The one connection of the gateway server (the LAN is none), as its record file holds it.
void NmExchangeTest::dialAndHangUpAreRecorded() {
    const QString name = QStringLiteral("reader");
    QStringList rows;
    quint64 bytes = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(state_.filePath(QStringLiteral("usage.sqlite")));
        // Read-only, so that the test neither creates the file nor changes a record that the
        // running server may have open. A missing file fails at open().
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(
            q.exec(QStringLiteral("SELECT entry, backend, requester, ending,"
                                  " bytes_sent + bytes_received FROM sessions ORDER BY id")));
        while (q.next()) {
            rows << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                q.value(3).toString()}
                        .join(u' ');
            bytes += q.value(4).toULongLong();
        }
    }
    QSqlDatabase::removeDatabase(name);
    // Exactly one row: the unknown entries and the refused dial to Mobile must leave none. The
    // requester is the peer's address, and the ending is "request" because the peer asked for the
    // hang-up.
    QCOMPARE(rows,
             QStringList{QStringLiteral("Office nm ") + kPeerIp + QStringLiteral(" request")});
    // The busy line carried 100000 bytes a second each way for a while.
    QVERIFY(bytes > 0);
}

// NetworkManager refuses at once, so no connection ever appears, and the dial ends at once with
// the reason on the server's console.
// Whether the server wrote a line beginning with `start` to its console within a few seconds.
static bool reasonShown(const KestroProcess& server, const char* start) {
    // The console output can arrive later than the datagram, so the lines are searched again every
    // 50 ms. The loop tests the deadline last and so looks at least once. Only the beginning is
    // compared, which leaves the rest of the line free to differ.
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    do {
        for (const QString& line : server.errorLines()) {
            if (line.startsWith(QLatin1StringView(start)))
                return true;
        }
        QTest::qWait(50);
    } while (!deadline.hasExpired());
    return false;
}

void NmExchangeTest::refusedProfileFails() {
    // initTestCase has taken the replies up to status 2. The profile is refused before any device
    // moves, so the failure is expected next, with no device status before it.
    QVERIFY2(locked_.peer->expect(QStringLiteral("status:Connection failed"), kLockedServerIp),
             qPrintable(locked_.peer->lastError() + locked_.server->transcript()));
    QVERIFY2(locked_.peer->expectNothingBeforeReady(kLockedServerIp),
             qPrintable(locked_.peer->lastError()));
    QVERIFY2(reasonShown(*locked_.server,
                         "Kestro: Dialing 'Locked' failed: "
                         "org.freedesktop.NetworkManager.PermissionDenied"),
             qPrintable(locked_.server->transcript()));
}

// The device reaches prepare and config, then fails (ppp-failed) and the connection leaves the
// list. Whether the server saw it as 8193 before it left depends on when it polled.
void NmExchangeTest::failingDeviceFails() {
    QVERIFY2(broken_.peer->expect(QStringLiteral("status:1"), kBrokenServerIp),
             qPrintable(broken_.peer->lastError() + broken_.server->transcript()));
    QVERIFY(broken_.peer->expect(QStringLiteral("status:2"), kBrokenServerIp));
    // Collects all replies up to the final one, as their number is not fixed. A wait begun just
    // before the deadline can still run its full time, so the loop may last nearly twice the
    // timeout.
    QStringList rest;
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    while (!rest.contains(QStringLiteral("status:Connection failed")) && !deadline.hasExpired()) {
        if (const auto reply = broken_.peer->waitForDatagram(kDefaultTimeoutMs))
            rest << reply->text;
    }
    // Also catches the timeout: without the final reply the list ends in something else or is
    // empty.
    QVERIFY2(rest.endsWith(QStringLiteral("status:Connection failed")),
             qPrintable(rest.join(QLatin1Char('|')) + broken_.server->transcript()));
    // What is left may be empty or hold only 8193 and 0. Both "Connection failed" alone and
    // "status:8193", "status:0", "Connection failed" pass; any other status fails the test.
    rest.removeLast();
    for (const QString& text : rest) {
        QVERIFY2(text == QLatin1String("status:8193") || text == QLatin1String("status:0"),
                 qPrintable(rest.join(QLatin1Char('|'))));
    }
    QVERIFY2(broken_.peer->expectNothingBeforeReady(kBrokenServerIp),
             qPrintable(broken_.peer->lastError()));
    QVERIFY2(reasonShown(*broken_.server,
                         "Kestro: Dialing 'Broken' failed: NetworkManager: the device ppp2 "
                         "failed: PPP failed (reason 14, ppp-failed)"),
             qPrintable(broken_.server->transcript()));
}

// The server ends with the bus address it tried and, when the bus cannot be reached, the bus
// library's own error. {address} stands for the address, {socket} for the socket's path.
void NmExchangeTest::explicitNmWithoutNetworkManager_data() {
    QTest::addColumn<bool>("german");
    QTest::addColumn<bool>("busExists");
    QTest::addColumn<QString>("address");  // empty: a socket in a temporary directory
    QTest::addColumn<QString>("line");
    const QString notRunning = QStringLiteral(
        "Kestro: KESTRO_RAS=nm: NetworkManager (org.freedesktop.NetworkManager) is not running "
        "on the system bus at {address}.");
    const QString nichtAmBus = QStringLiteral(
        "Kestro: KESTRO_RAS=nm: NetworkManager (org.freedesktop.NetworkManager) l\u00e4uft "
        "nicht am Systembus unter {address}.");
    const QString noSocket = QStringLiteral(
        "org.freedesktop.DBus.Error.FileNotFound: Failed to connect to socket {socket}: No such "
        "file or directory");
    QTest::newRow("english, a bus without it") << false << true << QString() << notRunning;
    QTest::newRow("german, a bus without it") << true << true << QString() << nichtAmBus;
    QTest::newRow("english, no bus at all")
        << false << false << QString()
        << QStringLiteral(
               "Kestro: KESTRO_RAS=nm: the system bus at {address} cannot be reached (") +
               noSocket + QStringLiteral(").");
    QTest::newRow("german, an address that names nothing")
        << true << false << QStringLiteral("unix:path=/nonexistent")
        << QStringLiteral(
               "Kestro: KESTRO_RAS=nm: der Systembus unter {address} ist nicht "
               "erreichbar (") +
               noSocket + QStringLiteral(").");
}

void NmExchangeTest::explicitNmWithoutNetworkManager() {
    QFETCH(bool, german);
    QFETCH(bool, busExists);
    QFETCH(QString, address);
    QFETCH(QString, line);
    QTemporaryDir dir;
    QProcess bus;
    // Nothing exists at this path yet. In the rows with a bus, dbus-daemon creates its socket
    // there; in the others it stays missing, which is the point.
    if (address.isEmpty())
        address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("none"));
    // Taken before the daemon's own address replaces this one, since that can carry more after the
    // path. For unix:path=/nonexistent the socket is /nonexistent.
    const QString socket = address.mid(address.indexOf(QLatin1Char('=')) + 1);
    if (busExists) {
        bus.start(QStringLiteral("/usr/bin/dbus-daemon"),
                  {QStringLiteral("--config-file=" KESTRO_TEST_DOUBLES_DIR "/nm-bus.conf"),
                   QStringLiteral("--address=") + address, QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
        // The printed address also serves as the sign that the daemon is listening; a server
        // started earlier might find no bus at all.
        QVERIFY(bus.waitForReadyRead(kDefaultTimeoutMs));
        // The daemon adds a guid to the address it prints. The server is given this very string,
        // so the expected message must quote it in full.
        address = QString::fromLocal8Bit(bus.readLine().trimmed());
    }
    // Done only now that the address is final. A row without {socket} is left unchanged by the
    // second replacement.
    line.replace(QStringLiteral("{address}"), address).replace(QStringLiteral("{socket}"), socket);
    // The gateway server is still running on the same IP address, so this one needs a free port of
    // its own.
    const quint16 port = freePort({kServerIp});
    KestroProcess server(port);
    server.setBindAddress(kServerIp);
    if (german)
        server.setGerman();
    server.setEnvironment(QStringLiteral("KESTRO_RAS"), QStringLiteral("nm"));
    server.setEnvironment(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    QVERIFY(server.start({QStringLiteral("/server")}));
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 1);
    // value(0) gives an empty string when nothing was written, so a silent server fails the
    // comparison instead of reading past the end of the list.
    QCOMPARE(server.errorLines().value(0), line);
    if (bus.state() != QProcess::NotRunning) {
        bus.terminate();
        bus.waitForFinished(5000);
    }
}

// Both rows must lead to the same console line: a missing setting is reported as auto.
void NmExchangeTest::automaticChoicePrefersNetworkManager_data() {
    QTest::addColumn<QString>("setting");
    QTest::newRow("auto") << QStringLiteral("auto");
    QTest::newRow("unset") << QString();
}

void NmExchangeTest::automaticChoicePrefersNetworkManager() {
    QFETCH(QString, setting);
    // pppd could serve as well: a peers directory with a peer, and a pppd that can be run.
    QTemporaryDir peers;
    QVERIFY(peers.isValid());
    QFile peer(peers.filePath(QStringLiteral("Dialup")));
    QVERIFY(peer.open(QIODevice::WriteOnly));
    peer.write("/dev/ttyUSB1\n");
    peer.close();
    const ServedPeer served = startServer(kAutoServerIp, kAutoPeerIp, [&](KestroProcess& server) {
        // configure() sets KESTRO_RAS to nm, so the row's setting has to come after it. The other
        // way round, the backend would be chosen explicitly and the test would prove nothing about
        // the automatic choice.
        gateway_.configure(server);
        server.setEnvironment(QStringLiteral("KESTRO_RAS"), setting);
        server.setEnvironment(QStringLiteral("KESTRO_PPPD"), QStringLiteral(KESTRO_FAKE_PPPD));
        server.setEnvironment(QStringLiteral("KESTRO_PPP_PEERS"), peers.path());
    });
    QVERIFY2(served.ok(), qPrintable(served.error));
    const QString line = QStringLiteral("Kestro: connection backend: nm (KESTRO_RAS=auto)");
    QVERIFY2(served.server->waitForErrorLine(line), qPrintable(served.server->transcript()));

    // The phonebook on the wire is NetworkManager's uplinks, not the peers directory.
    QVERIFY2(served.peer->obtainToken(kAutoServerIp), qPrintable(served.peer->lastError()));
    served.peer->sendBearing(QStringLiteral("list"), kAutoServerIp);
    // The gateway double has three profiles, but the LAN is left out, hence two entries. Dialup
    // from the peers directory would appear here if pppd had been chosen.
    for (const QString& reply : {QStringLiteral("entry:Office"), QStringLiteral("entry:Mobile"),
                                 QStringLiteral("entries:2")}) {
        QVERIFY2(served.peer->expect(reply, kAutoServerIp),
                 qPrintable(served.peer->lastError() + served.server->transcript()));
    }
    QVERIFY2(served.peer->expectNothingBeforeReady(kAutoServerIp),
             qPrintable(served.peer->lastError()));
    // Compares the whole error output, so any extra warning about the choice fails the test as
    // well.
    QCOMPARE(served.server->errorLines(), QStringList{line});
}

// Gives the test a QCoreApplication, which QtDBus and the event handling in qWait need, without
// asking for a display.
QTEST_GUILESS_MAIN(NmExchangeTest)
#include "e2e_nm.moc"

// A real server with KESTRO_RAS=nm against the real NetworkManager daemon, seen from the wire.
// tests/realnm/real-nm.sh runs NetworkManager on a private bus, managing only two veth pairs of
// this run; the profiles are made with nmcli. The line is the first veth: its byte counters are
// the real ones of the kernel. Everything the run creates is gone afterwards, and the test
// checks that the machine's own interfaces, routes, interface settings, hostname and resolver
// configuration are as before.
//
// Needs root, veth pairs, network namespaces and the network-manager package; elsewhere the
// test is skipped with one line saying why.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.7.2");
const QString kPeerIp = QStringLiteral("127.0.7.3");
const QString kWatcherIp = QStringLiteral("127.0.7.4");
const QString kWatchClientIp = QStringLiteral("127.0.7.5");
const QString kListServerIp = QStringLiteral("127.0.7.6");
const QString kListPeerIp = QStringLiteral("127.0.7.7");

// The hang-up dialog counts down about six seconds before it consents.
constexpr int kHangupTimeoutMs = 20000;
// The DHCP profile gives up after 3 s without an answer.
constexpr int kLeaseTimeoutMs = 15000;
// How long a watcher listens for a late or repeated notice after NetworkManager's last change:
// no event marks the end of its signals, and the server looks every 500 ms.
constexpr int kNoticesSettleMs = 1500;

// The profiles the phonebook must show for the types ethernet and pppoe; the wifi profile
// "Cafe" is never among them.
const QSet<QString> kUplinkEntries{QStringLiteral("Uplink"), QStringLiteral("Lease"),
                                   QStringLiteral("Broadband"), QStringLiteral("Nowhere")};

// A phonebook as its sorted names, which a failed comparison prints.
QString sorted(const std::optional<QSet<QString>>& entries) {
    if (!entries)
        return QStringLiteral("(no complete answer)");
    QStringList list = entries->values();
    list.sort();
    return list.join(QStringLiteral(", "));
}

// ---- the machine's own network state ----

struct HostState {
    QStringList links;
    QStringList routes;
    QStringList routes6;
    QByteArray resolvConf;
    QStringList varLibNm;
    bool runNm = false;
    QString hostname;
    // /proc/sys/net/ipv{4,6}/conf/<interface or all or default>/<setting>, and ip_forward
    QMap<QString, QByteArray> sysctls;
};

QStringList commandLines(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

HostState hostState() {
    HostState state;
    const QString ip = QStringLiteral("/bin/ip");
    state.links = commandLines(ip, {QStringLiteral("-o"), QStringLiteral("link")});
    state.routes = commandLines(ip, {QStringLiteral("route")});
    state.routes6 = commandLines(ip, {QStringLiteral("-6"), QStringLiteral("route")});
    QFile resolv(QStringLiteral("/etc/resolv.conf"));
    if (resolv.open(QIODevice::ReadOnly))
        state.resolvConf = QCryptographicHash::hash(resolv.readAll(), QCryptographicHash::Sha256);
    state.varLibNm = QDir(QStringLiteral("/var/lib/NetworkManager"))
                         .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    state.runNm = QFileInfo::exists(QStringLiteral("/run/NetworkManager"));
    state.hostname = QSysInfo::machineHostName();
    QStringList files{QStringLiteral("/proc/sys/net/ipv4/ip_forward")};
    for (const char* family : {"/proc/sys/net/ipv4/conf", "/proc/sys/net/ipv6/conf"}) {
        QDirIterator settings(QLatin1String(family), QDir::Files, QDirIterator::Subdirectories);
        while (settings.hasNext())
            files << settings.next();
    }
    for (const QString& path : std::as_const(files)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))  // a few are write-only
            state.sysctls.insert(path, file.readAll());
    }
    return state;
}

// What differs between two lists of lines: every line of `before` must still be there; a new
// line is this run's leftover when it names one of `ours` (and else belongs to someone else
// on a shared machine, which is only reported).
QString lineDifference(const QString& what, const QStringList& before, const QStringList& after,
                       const QStringList& ours) {
    QString problems;
    for (const QString& line : before) {
        if (!after.contains(line))
            problems += QStringLiteral("%1: gone or changed: %2\n").arg(what, line);
    }
    for (const QString& line : after) {
        if (before.contains(line))
            continue;
        const bool mine = std::any_of(ours.cbegin(), ours.cend(),
                                      [&](const QString& name) { return line.contains(name); });
        if (mine)
            problems += QStringLiteral("%1: left behind: %2\n").arg(what, line);
        else
            qWarning().noquote() << what << "appeared meanwhile, not from this test:" << line;
    }
    return problems;
}

// ---- tests/realnm/real-nm.sh ----

class RealNetworkManager {
  public:
    enum class Outcome { Ready, Skip, Failed };

    ~RealNetworkManager() { stop(); }

    Outcome start(QString* detail) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/bin/bash"),
                       {QStringLiteral(KESTRO_REAL_NM_DIR "/real-nm.sh")});
        const QDeadlineTimer deadline(60000);
        for (;;) {
            while (process_.canReadLine()) {
                const QString line = QString::fromLocal8Bit(process_.readLine()).trimmed();
                if (line == QLatin1String("ready"))
                    return Outcome::Ready;
                if (line.startsWith(QLatin1String("skip: "))) {
                    *detail = line.mid(6);
                    return Outcome::Skip;
                }
                const qsizetype equals = line.indexOf(QLatin1Char('='));
                if (equals > 0)
                    values_.insert(line.left(equals), line.mid(equals + 1));
            }
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
                *detail = QStringLiteral("real-nm.sh did not become ready");
                return Outcome::Failed;
            }
            process_.waitForReadyRead(100);
        }
    }

    // Ends the script by the end of its input: it kills what it started and removes the
    // veths, the namespace and its directory.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(30000)) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QString value(const char* key) const { return values_.value(QLatin1String(key)); }
    QString busAddress() const { return value("DBUS_SYSTEM_BUS_ADDRESS"); }
    // The names that only this run uses, to tell its leftovers from anyone else's.
    QStringList ownNames() const {
        return {value("UPLINK_IF"), value("LEASE_IF"), value("UPLINK_ADDR"), value("PEER_ADDR")};
    }

    // One command of the script; true when it answered "ok".
    bool command(const char* text) {
        process_.write(QByteArray(text) + '\n');
        const QDeadlineTimer deadline(30000);
        while (!process_.canReadLine()) {
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(100);
        }
        return process_.readLine().trimmed() == "ok";
    }

    // Runs nmcli on the private bus; its output, or nullopt when it failed.
    std::optional<QString> nmcli(const QStringList& arguments) const {
        QProcess process;
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral("/usr/bin/nmcli"), arguments);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            qWarning().noquote() << "nmcli" << arguments.join(QLatin1Char(' '))
                                 << "failed:" << process.readAllStandardError();
            return std::nullopt;
        }
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }

    // The last lines of NetworkManager's log, for failure messages.
    QString logTail() const {
        QFile log(value("NM_LOG"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines = QString::fromLocal8Bit(log.readAll()).split(QLatin1Char('\n'));
        return QStringLiteral("\n--- NetworkManager ---\n") +
               lines.mid(lines.size() - 40).join('\n');
    }

    // Points a server at this NetworkManager, with the given connection types as uplinks.
    void configure(KestroProcess& server, const QString& types) const {
        server.setEnvironment(QStringLiteral("KESTRO_RAS"), QStringLiteral("nm"));
        server.setEnvironment(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress());
        server.setEnvironment(QStringLiteral("KESTRO_NM_TYPES"), types);
    }

  private:
    QProcess process_;
    QMap<QString, QString> values_;
};

// Set by main() before the tests run.
RealNetworkManager* theNm = nullptr;
const HostState* theHostBefore = nullptr;

// A test peer subscribed to a server's uplink notices; it keeps every notice it got.
struct UplinkWatcher {
    UplinkWatcher(const QString& address, quint16 port, const QString& serverAddress)
        : peer(address, port), server(serverAddress) {}

    // The next notice from the server; empty when none came.
    QString next() {
        const auto d = peer.waitForDatagram(kDefaultTimeoutMs);
        if (!d || d->sender != server)
            return {};
        seen << d->text;
        return d->text;
    }

    // Whether the notices of `entry` coming up arrive each once, in the order of a dial, up
    // to 8192. How many of the states before 8192 a watcher sees depends on NetworkManager's
    // speed.
    bool comingUp(const QString& entry) {
        static const QStringList order{QStringLiteral("0"), QStringLiteral("1"),
                                       QStringLiteral("2"), QStringLiteral("14"),
                                       QStringLiteral("8192")};
        qsizetype rank = -1;
        for (;;) {
            const QString text = next();
            const qsizetype now = order.indexOf(text.section(QLatin1Char(':'), 1, 1));
            if (!text.startsWith(QLatin1String("uplink:")) ||
                text.section(QLatin1Char(':'), 2) != entry || now <= rank)
                return false;
            if (now == order.size() - 1) {
                // The connected line's usage follows its notice; it is no change of state.
                const QString usage = next();
                seen.removeLast();
                return usage.startsWith(QLatin1String("online:"));
            }
            rank = now;
        }
    }

    // What a headless watch client prints for the notices seen.
    QStringList asLines() const {
        QStringList lines;
        for (const QString& text : seen) {
            lines << (text == QLatin1String("uplink:none")
                          ? QStringLiteral("uplink: none")
                          : QStringLiteral("uplink: %1 %2")
                                .arg(text.section(QLatin1Char(':'), 1, 1),
                                     text.section(QLatin1Char(':'), 2)));
        }
        return lines;
    }

    TestPeer peer;
    QString server;
    QStringList seen;
};

}  // namespace

class RealNmTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void listShowsTheProfilesOfTheTypes_data();
    void listShowsTheProfilesOfTheTypes();
    void connectReportsEveryState();
    void busyLineIsNotHungUp();
    void quietLineIsHungUp();
    void watchersSeeChangesMadeOutside();
    void failedDialEndsWithTheReason_data();
    void failedDialEndsWithTheReason();
    void serverOutlivesNetworkManager();

  private:
    bool expectReply(const QString& text, int timeoutMs = kDefaultTimeoutMs);
    bool addUplinkProfile();
    QString activeProfiles() const;
    bool waitForActiveProfiles(const QString& expected);
    // Brings the line into the state a case starts from, outside Kestro.
    bool lineUp();
    bool lineDown();
    // The entries a `list` from `peer` to `server` is answered with; checks the count.
    std::optional<QSet<QString>> listed(TestPeer& peer, const QString& server);
    // Asks the main server again and again until its phonebook is `expected`.
    bool listedWithin(const QSet<QString>& expected);
    QString transcript() const { return served_.server->transcript() + theNm->logTail(); }

    ServedPeer served_;
};

bool RealNmTest::expectReply(const QString& text, int timeoutMs) {
    if (served_.peer->expect(text, kServerIp, timeoutMs))
        return true;
    qWarning().noquote() << served_.peer->lastError() << transcript();
    return false;
}

bool RealNmTest::addUplinkProfile() {
    return theNm
        ->nmcli({"connection", "add", "type", "ethernet", "ifname", theNm->value("UPLINK_IF"),
                 "con-name", "Uplink", "autoconnect", "no", "ipv4.method", "manual",
                 "ipv4.addresses", theNm->value("UPLINK_ADDR") + "/30", "ipv6.method", "disabled"})
        .has_value();
}

// The ids of NetworkManager's active connections, sorted, one a line.
QString RealNmTest::activeProfiles() const {
    const auto out =
        theNm->nmcli({QStringLiteral("-g"), QStringLiteral("NAME"), QStringLiteral("connection"),
                      QStringLiteral("show"), QStringLiteral("--active")});
    QStringList ids = out.value_or(QStringLiteral("?")).split('\n', Qt::SkipEmptyParts);
    ids.sort();
    return ids.join('\n');
}

bool RealNmTest::waitForActiveProfiles(const QString& expected) {
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    while (activeProfiles() != expected) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

bool RealNmTest::lineUp() {
    if (activeProfiles() == QLatin1String("Uplink"))
        return true;
    return lineDown() && theNm
                             ->nmcli({QStringLiteral("connection"), QStringLiteral("up"),
                                      QStringLiteral("Uplink")})
                             .has_value();
}

bool RealNmTest::lineDown() {
    for (const QString& id : activeProfiles().split('\n', Qt::SkipEmptyParts))
        theNm->nmcli({QStringLiteral("connection"), QStringLiteral("down"), id});
    return waitForActiveProfiles(QString());
}

std::optional<QSet<QString>> RealNmTest::listed(TestPeer& peer, const QString& server) {
    if (!peer.obtainToken(server)) {
        qWarning().noquote() << peer.lastError();
        return std::nullopt;
    }
    peer.sendBearing(QStringLiteral("list"), server);
    QSet<QString> entries;
    for (;;) {
        const auto reply = peer.waitForDatagram(kDefaultTimeoutMs);
        if (!reply || reply->sender != server) {
            qWarning() << "no complete answer to list";
            return std::nullopt;
        }
        if (reply->text.startsWith(QLatin1String("entries:"))) {
            if (reply->text.mid(8).toInt() != entries.size()) {
                qWarning() << "wrong count" << reply->text << entries;
                return std::nullopt;
            }
            return entries;
        }
        if (!reply->text.startsWith(QLatin1String("entry:")) ||
            entries.contains(reply->text.mid(6))) {
            qWarning() << "unexpected answer to list:" << reply->text;
            return std::nullopt;
        }
        entries.insert(reply->text.mid(6));
    }
}

bool RealNmTest::listedWithin(const QSet<QString>& expected) {
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    std::optional<QSet<QString>> entries;
    while ((entries = listed(*served_.peer, kServerIp)) != expected) {
        if (deadline.hasExpired()) {
            qWarning().noquote() << "the phonebook is" << sorted(entries) << transcript();
            return false;
        }
        QTest::qWait(200);
    }
    return true;
}

void RealNmTest::initTestCase() {
    QVERIFY(theNm != nullptr);
    const auto profile = [](const QStringList& arguments) {
        return theNm
            ->nmcli(QStringList{QStringLiteral("connection"), QStringLiteral("add")} + arguments)
            .has_value();
    };
    const QString uplink = theNm->value("UPLINK_IF");
    const QString address = theNm->value("UPLINK_ADDR") + QStringLiteral("/30");
    QVERIFY(addUplinkProfile());
    // Nobody answers DHCP on the far end of the second veth.
    QVERIFY(profile({"type", "ethernet", "ifname", theNm->value("LEASE_IF"), "con-name", "Lease",
                     "autoconnect", "no", "ipv4.method", "auto", "ipv4.dhcp-timeout", "3",
                     "ipv6.method", "disabled"}));
    // The kernel has no PPP: pppd fails at once.
    QVERIFY(profile({"type", "pppoe", "ifname", uplink, "con-name", "Broadband", "autoconnect",
                     "no", "pppoe.username", "kestro", "pppoe.password", "kestro"}));
    QVERIFY(profile({"type", "ethernet", "ifname", theNm->value("MISSING_IF"), "con-name",
                     "Nowhere", "autoconnect", "no", "ipv4.method", "manual", "ipv4.addresses",
                     address, "ipv6.method", "disabled"}));
    QVERIFY(profile(
        {"type", "wifi", "ifname", "*", "con-name", "Cafe", "autoconnect", "no", "ssid", "Cafe"}));

    // NetworkManager keeps its hands off everything but this run's veths.
    const auto devices = theNm->nmcli(
        {QStringLiteral("-g"), QStringLiteral("DEVICE,STATE"), QStringLiteral("device")});
    QVERIFY(devices.has_value());
    for (const QString& line : devices->split('\n', Qt::SkipEmptyParts)) {
        const QString device = line.section(':', 0, 0);
        if (device != uplink && device != theNm->value("LEASE_IF"))
            QVERIFY2(line.endsWith(QLatin1String(":unmanaged")), qPrintable(line));
    }

    served_ = startServer(kServerIp, kPeerIp, [](KestroProcess& server) {
        theNm->configure(server, QStringLiteral("802-3-ethernet,pppoe"));
    });
    QVERIFY2(served_.ok(), qPrintable(served_.error + theNm->logTail()));
}

void RealNmTest::cleanupTestCase() {
    served_ = {};
    const QStringList ours = theNm->ownNames();
    theNm->stop();
    const HostState after = hostState();
    const HostState& before = *theHostBefore;
    QString problems =
        lineDifference(QStringLiteral("ip -o link"), before.links, after.links, ours);
    problems += lineDifference(QStringLiteral("ip route"), before.routes, after.routes, ours);
    problems += lineDifference(QStringLiteral("ip -6 route"), before.routes6, after.routes6, ours);
    if (after.resolvConf != before.resolvConf)
        problems += QStringLiteral("/etc/resolv.conf changed\n");
    if (after.varLibNm != before.varLibNm)
        problems += QStringLiteral("/var/lib/NetworkManager changed: %1\n")
                        .arg(after.varLibNm.join(QLatin1Char(' ')));
    if (after.runNm != before.runNm)
        problems += QStringLiteral("/run/NetworkManager appeared or vanished\n");
    if (after.hostname != before.hostname)
        problems += QStringLiteral("the hostname changed to %1\n").arg(after.hostname);
    // Settings of interfaces that came and went with the test are not compared.
    for (auto it = before.sysctls.cbegin(); it != before.sysctls.cend(); ++it) {
        if (after.sysctls.contains(it.key()) && after.sysctls.value(it.key()) != it.value())
            problems += QStringLiteral("%1 changed\n").arg(it.key());
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// The watch case deletes the line's profile; a failed case may leave a dial or a line running:
// let the dial end and take its datagrams, and take the line down, so that the next case
// starts as it would after a passed one.
void RealNmTest::cleanup() {
    const auto profiles = theNm->nmcli({QStringLiteral("-g"), QStringLiteral("NAME"),
                                        QStringLiteral("connection"), QStringLiteral("show")});
    if (profiles && !profiles->split('\n').contains(QStringLiteral("Uplink")))
        QVERIFY(addUplinkProfile());
    if (!QTest::currentTestFailed() || !served_.peer)
        return;
    const QDeadlineTimer deadline(80000);
    while (served_.peer->waitForDatagram(3000) && !deadline.hasExpired()) {
    }
    lineDown();
    while (served_.peer->waitForDatagram(1000) && !deadline.hasExpired()) {
    }
}

void RealNmTest::listShowsTheProfilesOfTheTypes_data() {
    QTest::addColumn<QString>("types");
    QTest::newRow("as on the bus") << QStringLiteral("802-3-ethernet,pppoe");
    QTest::newRow("as nmcli names them") << QStringLiteral("ethernet,pppoe");
}

void RealNmTest::listShowsTheProfilesOfTheTypes() {
    QFETCH(QString, types);
    ServedPeer served = startServer(kListServerIp, kListPeerIp, [&](KestroProcess& server) {
        theNm->configure(server, types);
    });
    QVERIFY2(served.ok(), qPrintable(served.error));
    const auto entries = listed(*served.peer, kListServerIp);
    QVERIFY2(entries.has_value(), qPrintable(served.server->transcript()));
    QCOMPARE(sorted(entries), sorted(kUplinkEntries));
}

void RealNmTest::connectReportsEveryState() {
    QVERIFY(lineDown());
    served_.peer->send(QStringLiteral("connect:Uplink"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with 'Uplink'")));
    QVERIFY(expectReply(QStringLiteral("status:2")));   // asked NetworkManager
    QVERIFY(expectReply(QStringLiteral("status:1")));   // device prepare (40)
    QVERIFY(expectReply(QStringLiteral("status:2")));   // config (50)
    QVERIFY(expectReply(QStringLiteral("status:14")));  // ip-config, ip-check, secondaries
    QVERIFY(expectReply(QStringLiteral("status:8192")));
    QVERIFY2(served_.peer->expectNothingBeforeReady(kServerIp),
             qPrintable(served_.peer->lastError()));
    QCOMPARE(activeProfiles(), QStringLiteral("Uplink"));
}

void RealNmTest::busyLineIsNotHungUp() {
    QVERIFY(lineUp());
    QVERIFY(theNm->command("traffic-on"));
    served_.peer->send(QStringLiteral("disconnect"), kServerIp);
    const bool denied = expectReply(QStringLiteral("status:Disconnect denied"));
    QVERIFY(theNm->command("traffic-off"));
    QVERIFY(denied);
    QVERIFY2(served_.peer->expectNothingBeforeReady(kServerIp),
             qPrintable(served_.peer->lastError()));
    QVERIFY2(!served_.server->outputLines().contains(QStringLiteral("hangup: shown")),
             qPrintable(transcript()));
    QCOMPARE(activeProfiles(), QStringLiteral("Uplink"));
}

void RealNmTest::quietLineIsHungUp() {
    QVERIFY(lineUp());
    served_.peer->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:Disconnected"), kHangupTimeoutMs));
    QVERIFY(served_.server->waitForLine(QStringLiteral("hangup: ok")));
    QVERIFY(waitForActiveProfiles(QString()));
    served_.peer->send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("status:No active connection found")));
}

void RealNmTest::watchersSeeChangesMadeOutside() {
    QVERIFY(lineDown());
    UplinkWatcher watcher(kWatcherIp, served_.port, kServerIp);
    QVERIFY(watcher.peer.isBound());
    KestroProcess client(served_.port);
    client.setBindAddress(kWatchClientIp);
    QVERIFY(client.start({QLatin1Char('/') + kServerIp, QStringLiteral("/watch")}));
    QVERIFY2(client.waitForLine(QStringLiteral("uplink: none")), qPrintable(client.transcript()));
    const auto nmcli = [](const char* verb) {
        return theNm->nmcli({"connection", verb, "Uplink"}).has_value();
    };
    const auto saw = [&] { return watcher.seen.join(QLatin1Char(' ')) + transcript(); };

    QVERIFY2(watcher.peer.obtainToken(kServerIp), qPrintable(watcher.peer.lastError()));
    watcher.peer.sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY2(watcher.next() == QLatin1String("uplink:none"), qPrintable(saw()));
    watcher.seen.clear();

    QVERIFY(nmcli("up"));
    QVERIFY2(watcher.comingUp(QStringLiteral("Uplink")), qPrintable(saw()));
    QVERIFY(nmcli("down"));
    QVERIFY2(watcher.next() == QLatin1String("uplink:8193:Uplink"), qPrintable(saw()));
    QVERIFY2(watcher.next() == QLatin1String("uplink:none"), qPrintable(saw()));
    QVERIFY(nmcli("up"));
    QVERIFY2(watcher.comingUp(QStringLiteral("Uplink")), qPrintable(saw()));
    // Deleting an active profile takes its connection down; whether the server saw it going
    // down before the profile went depends on how fast NetworkManager did both.
    QVERIFY(nmcli("delete"));
    QString last = watcher.next();
    if (last == QLatin1String("uplink:8193:Uplink"))
        last = watcher.next();
    QVERIFY2(last == QLatin1String("uplink:none"), qPrintable(saw()));
    QVERIFY2(watcher.peer.expectNothingWithin(kNoticesSettleMs),
             qPrintable(watcher.peer.lastError()));

    // The headless watch client printed the same changes, one line each.
    const QStringList expected = QStringList{QStringLiteral("uplink: none")} + watcher.asLines();
    QVERIFY2(client.waitForLine(expected.last()), qPrintable(client.transcript()));
    QStringList printed = client.outputLines();
    printed.removeIf(
        [](const QString& line) { return !line.startsWith(QLatin1String("uplink: ")); });
    QCOMPARE(printed, expected);

    // The deleted profile has left the phonebook.
    watcher.peer.sendBearing(QStringLiteral("unwatch"), kServerIp);
    QSet<QString> remaining = kUplinkEntries;
    remaining.remove(QStringLiteral("Uplink"));
    QCOMPARE(sorted(listed(watcher.peer, kServerIp)), sorted(remaining));

    client.terminate();
    QVERIFY(client.waitForExit());
    QCOMPARE(client.exitCode(), 0);
}

void RealNmTest::failedDialEndsWithTheReason_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("states");  // after the first status:2
    QTest::addColumn<QString>("reason");      // what the server's line must name
    QTest::addColumn<int>("timeoutMs");
    // PPPoE on the first veth: prepare, config, then pppd fails (device reason 14).
    QTest::newRow("PPPoE without kernel PPP")
        << QStringLiteral("Broadband") << QStringList{"status:1", "status:2"}
        << QStringLiteral("ppp-failed|\\b14\\b") << kDefaultTimeoutMs;
    // NetworkManager refuses at once: no connection ever appears.
    QTest::newRow("missing interface") << QStringLiteral("Nowhere") << QStringList{}
                                       << QStringLiteral("UnknownDevice") << kDefaultTimeoutMs;
    // DHCP without a server: ip-config until the timeout (device reason 5).
    QTest::newRow("DHCP timeout") << QStringLiteral("Lease")
                                  << QStringList{"status:1", "status:2", "status:14"}
                                  << QStringLiteral("ip-config-unavailable|\\b5\\b")
                                  << kLeaseTimeoutMs;
}

void RealNmTest::failedDialEndsWithTheReason() {
    QFETCH(QString, entry);
    QFETCH(QStringList, states);
    QFETCH(QString, reason);
    QFETCH(int, timeoutMs);
    if (entry == QLatin1String("Broadband") && !QFile::exists(QStringLiteral("/usr/sbin/pppd")))
        QSKIP("no /usr/sbin/pppd (package ppp): NetworkManager cannot even start it");
    QVERIFY(lineDown());
    served_.peer->send(QStringLiteral("connect:") + entry, kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with '%1'").arg(entry)));
    QVERIFY(expectReply(QStringLiteral("status:2")));
    for (const QString& state : std::as_const(states))
        QVERIFY(expectReply(state));
    // Before the dial ends the failed device may be seen going down (8193), once. Never 0: the
    // client would show a cancelled dial.
    auto next = served_.peer->waitForDatagram(timeoutMs);
    if (next && next->text == QLatin1String("status:8193"))
        next = served_.peer->waitForDatagram(kDefaultTimeoutMs);
    QVERIFY2(next.has_value(), qPrintable(transcript()));
    QCOMPARE(next->text, QStringLiteral("status:Connection failed"));
    QVERIFY2(served_.peer->expectNothingBeforeReady(kServerIp),
             qPrintable(served_.peer->lastError()));

    const QString start = QStringLiteral("Kestro: Dialing '%1' failed: ").arg(entry);
    const QRegularExpression named(reason);
    QString line;
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    while (line.isEmpty() && !deadline.hasExpired()) {
        for (const QString& candidate : served_.server->errorLines()) {
            if (candidate.startsWith(start))
                line = candidate;
        }
        QTest::qWait(50);
    }
    QVERIFY2(!line.isEmpty(), qPrintable(transcript()));
    QVERIFY2(named.match(line.mid(start.size())).hasMatch(), qPrintable(line));
    QCOMPARE(activeProfiles(), QString());
}

void RealNmTest::serverOutlivesNetworkManager() {
    QVERIFY(lineDown());
    QVERIFY(theNm->command("nm-kill"));
    QVERIFY2(served_.peer->waitUntilServing(kServerIp), qPrintable(served_.peer->lastError()));
    // Without NetworkManager nothing can be dialed, once the server has heard that it left.
    QVERIFY(listedWithin(QSet<QString>{}));

    QVERIFY(theNm->command("nm-start"));
    // The profiles come back once the server has read the new NetworkManager.
    QVERIFY(listedWithin(kUplinkEntries));

    served_.peer->send(QStringLiteral("connect:Uplink"), kServerIp);
    QVERIFY(expectReply(QStringLiteral("message:Connecting with 'Uplink'")));
    QVERIFY(expectReply(QStringLiteral("status:2")));
    QVERIFY(expectReply(QStringLiteral("status:1")));
    QVERIFY(expectReply(QStringLiteral("status:2")));
    QVERIFY(expectReply(QStringLiteral("status:14")));
    QVERIFY(expectReply(QStringLiteral("status:8192")));
    QVERIFY2(served_.peer->expectNothingBeforeReady(kServerIp),
             qPrintable(served_.peer->lastError()));
    QCOMPARE(activeProfiles(), QStringLiteral("Uplink"));
}

// The fixture starts before the tests: a machine that cannot run it skips the whole binary
// with one line, and ctest counts it as skipped (exit status 77).
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const HostState before = hostState();
    theHostBefore = &before;
    RealNetworkManager nm;
    QString detail;
    switch (nm.start(&detail)) {
        case RealNetworkManager::Outcome::Skip:
            std::printf("SKIP: %s\n", qPrintable(detail));
            return 77;
        case RealNetworkManager::Outcome::Failed:
            std::fprintf(stderr, "FAIL: %s\n", qPrintable(detail));
            return 1;
        case RealNetworkManager::Outcome::Ready:
            break;
    }
    theNm = &nm;
    RealNmTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "e2e_real_nm.moc"

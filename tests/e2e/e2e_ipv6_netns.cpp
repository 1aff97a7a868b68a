// A real server and its clients over IPv6, in two network namespaces of this test joined by a
// veth pair. The server's end holds fe80::1 and fd00:5::1/64, the clients' end fe80::2,
// fd00:5::2/64 and fd00:5::3/64 (two addresses of one /64), and 2001:db8:77::2, a sender from
// a network that is no prefix of the server's link, routed through the clients' end. Addresses
// are set without duplicate address detection and without the kernel's own link-local
// addresses, so that they are usable at once and the same on every run. A third group of cases
// runs in the server's namespace alone, over its loopback ::1. Nothing of the machine's own
// interfaces, routes or resolver is touched. Needs root and iproute2; elsewhere it prints one
// line and exits with 77, which ctest counts as skipped.
#include <QCoreApplication>
#include <QTest>

#include "e2e/harness.h"
#include "e2e/netns.h"

#include <memory>

using namespace e2e;

namespace {

constexpr quint16 kPort = 18081;  // inside the test's namespaces nothing else uses it
const QString kServer = QStringLiteral("fd00:5::1");
const QString kNeighbour = QStringLiteral("fd00:5::2");
const QString kNeighboursOtherAddress = QStringLiteral("fd00:5::3");
const QString kStranger = QStringLiteral("2001:db8:77::2");
// Asks whether a server serves yet, before a real client's one "ping".
const QString kProbe = QStringLiteral("fd00:5::9");
// On the server's loopback beside ::1, for a peer of a server bound to ::1.
const QString kLocalPeer = QStringLiteral("fd00:99::2");
const QString kLoopback = QStringLiteral("::1");
constexpr int kHangupTimeoutMs = 20000;

struct Net {
    QString server;
    QString client;
    QString serverLink;
    QString clientLink;
    TestNamespaces made;

    bool create(QString* why) {
        const QString id = QString::number(QCoreApplication::applicationPid());
        server = QStringLiteral("kestro-v6-s") + id;
        client = QStringLiteral("kestro-v6-c") + id;
        serverLink = QStringLiteral("kv6") + id.right(6) + QStringLiteral("s");
        clientLink = QStringLiteral("kv6") + id.right(6) + QStringLiteral("c");
        if (!made.add(server, why) || !made.add(client, why))
            return false;
        const QString s = server;
        const QString c = client;
        const auto address = [](const QString& ns, const QString& cidr, const QString& dev) {
            return QStringList{"-n", ns, "-6", "address", "add", cidr, "dev", dev, "nodad"};
        };
        return TestNamespaces::run(
            {
                {"-n", s, "link", "set", "lo", "up"},
                {"-n", c, "link", "set", "lo", "up"},
                {"-n", s, "link", "add", serverLink, "type", "veth", "peer", "name", clientLink,
                 "netns", c},
                {"-n", s, "link", "set", serverLink, "addrgenmode", "none"},
                {"-n", c, "link", "set", clientLink, "addrgenmode", "none"},
                address(s, "fe80::1/64", serverLink),
                address(s, kServer + "/64", serverLink),
                address(s, kLocalPeer + "/128", "lo"),
                address(c, "fe80::2/64", clientLink),
                address(c, kNeighbour + "/64", clientLink),
                address(c, kNeighboursOtherAddress + "/64", clientLink),
                address(c, kStranger + "/128", clientLink),
                address(c, kProbe + "/64", clientLink),
                {"-n", s, "link", "set", serverLink, "up"},
                {"-n", c, "link", "set", clientLink, "up"},
                {"-n", s, "-6", "route", "add", "2001:db8:77::/64", "via", kNeighbour},
            },
            why);
    }
};

Net* theNet = nullptr;

// A peer at `address` in the namespace `ns`.
std::unique_ptr<TestPeer> peerIn(const QString& ns, const QString& address) {
    std::unique_ptr<TestPeer> peer;
    inNetworkNamespace(TestNamespaces::path(ns),
                       [&] { peer = std::make_unique<TestPeer>(address, kPort); });
    if (peer && !peer->isBound())
        peer.reset();
    return peer;
}

// A copy of kestro run in the namespace `ns` with `environment`.
std::unique_ptr<KestroProcess> copyIn(const QString& ns,
                                      const QMap<QString, QString>& environment = {}) {
    auto copy = std::make_unique<KestroProcess>(kPort);
    copy->setLauncher({ipProgram(), QStringLiteral("netns"), QStringLiteral("exec"), ns});
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        copy->setEnvironment(it.key(), it.value());
    return copy;
}

// A server in the server's namespace that serves its unique local address already.
std::unique_ptr<KestroProcess> startServer(const QMap<QString, QString>& environment = {},
                                           const QByteArray& phonebook = {}) {
    auto server = copyIn(theNet->server, environment);
    if (!phonebook.isEmpty())
        server->setPhonebook(phonebook);
    if (!server->start({QStringLiteral("/server")}))
        return nullptr;
    const bool allowsProbe = !environment.contains(QStringLiteral("KESTRO_ALLOW")) &&
                             !environment.contains(QStringLiteral("KESTRO_BIND"));
    const auto probe = allowsProbe ? peerIn(theNet->client, kProbe) : nullptr;
    if (allowsProbe && (!probe || !probe->waitUntilServing(kServer))) {
        qWarning().noquote() << server->transcript();
        return nullptr;
    }
    return server;
}

// Runs a client in the clients' namespace, bound to `bind`, to its end; the lines it showed.
struct ClientRun {
    QStringList lines;
    int exitCode = -1;
    QString transcript;
};

ClientRun runClient(const QString& bind, const QStringList& arguments) {
    const std::unique_ptr<KestroProcess> client = copyIn(theNet->client);
    client->setBindAddress(bind);
    client->setAutoClose(true);
    ClientRun run;
    if (client->start(arguments) && client->waitForExit(kHangupTimeoutMs))
        run.exitCode = client->exitCode();
    run.lines = client->outputLines();
    run.transcript = client->transcript();
    return run;
}

QString droppedLine(const QString& sender) {
    return QStringLiteral("kestro: 1 datagrams not admitted and dropped, the last from %1 on %2")
        .arg(sender, theNet->serverLink);
}

}  // namespace

class Ipv6NetnsTest : public QObject {
    Q_OBJECT

  private slots:
    void clientsConnectWatchAndDisconnectOverUniqueLocal();
    void linkLocalClientIsAnsweredOnItsLink();
    void senderOffTheLinksPrefixesIsDropped();
    void allowListTakesAnIpv6Network();
    void dialLimitCountsTheSlash64();
    void serverBoundToLoopbackAnswersFromIt();
};

void Ipv6NetnsTest::clientsConnectWatchAndDisconnectOverUniqueLocal() {
    const auto server = startServer(QMap<QString, QString>(), "Office\t2@0,8192@300\n");
    QVERIFY(server);
    const std::unique_ptr<KestroProcess> watcher = copyIn(theNet->client);
    watcher->setBindAddress(kNeighbour);
    QVERIFY(watcher->start({QLatin1Char('/') + kServer, QStringLiteral("/watch")}));
    QVERIFY2(watcher->waitForLine(QStringLiteral("uplink: none")),
             qPrintable(watcher->transcript()));

    // The address in brackets, and after the connect word: the same server.
    const ClientRun connect = runClient(
        kNeighboursOtherAddress,
        {QStringLiteral("/connect:\"Office\""), QStringLiteral("/[") + kServer + QLatin1Char(']')});
    QCOMPARE(connect.exitCode, 0);
    QVERIFY2(connect.lines.contains(QStringLiteral("lower: Connectected!")),
             qPrintable(connect.transcript));
    QVERIFY2(watcher->waitForLine(QStringLiteral("uplink: 8192 Office")),
             qPrintable(watcher->transcript()));

    const ClientRun disconnect = runClient(
        kNeighboursOtherAddress, {QLatin1Char('/') + kServer, QStringLiteral("/disconnect")});
    QCOMPARE(disconnect.exitCode, 0);
    QVERIFY2(disconnect.lines.contains(QStringLiteral("lower: Disconnected")),
             qPrintable(disconnect.transcript));
    QVERIFY2(watcher->waitForLine(QStringLiteral("uplink: none")),
             qPrintable(watcher->transcript()));
    QVERIFY2(server->errorLines().isEmpty(), qPrintable(server->transcript()));
}

void Ipv6NetnsTest::linkLocalClientIsAnsweredOnItsLink() {
    const auto server = startServer();
    QVERIFY(server);
    const QString zone = QLatin1Char('%') + theNet->clientLink;
    // Every address of the link is fe80::/64: only the zone tells which link the client means,
    // and the server's reply must leave on the link the request came in on.
    const ClientRun connect =
        runClient(QStringLiteral("fe80::2") + zone,
                  {QStringLiteral("/fe80::1") + zone, QStringLiteral("/connect:\"Office\"")});
    QVERIFY2(connect.exitCode == 0, qPrintable(connect.transcript + server->transcript()));
    QVERIFY2(connect.lines.contains(QStringLiteral("lower: Connectected!")),
             qPrintable(connect.transcript));
    QVERIFY2(server->errorLines().isEmpty(), qPrintable(server->transcript()));
}

void Ipv6NetnsTest::senderOffTheLinksPrefixesIsDropped() {
    const auto neighbour = peerIn(theNet->client, kNeighbour);
    const auto stranger = peerIn(theNet->client, kStranger);
    QVERIFY(neighbour && stranger);
    const auto server = startServer();
    QVERIFY(server);
    QVERIFY2(neighbour->waitUntilServing(kServer), qPrintable(server->transcript()));
    stranger->send(QStringLiteral("ping"), kServer);
    stranger->send(QStringLiteral("connect:Office"), kServer);
    QVERIFY2(server->waitForErrorLine(droppedLine(kStranger)), qPrintable(server->transcript()));
    // Handled after the stranger's datagrams: by its "ready" whatever they drew has been sent.
    QVERIFY2(neighbour->expectNothingBeforeReady(kServer), qPrintable(neighbour->lastError()));
    QVERIFY(stranger->expectNothingQueued());
}

void Ipv6NetnsTest::allowListTakesAnIpv6Network() {
    const auto neighbour = peerIn(theNet->client, kNeighbour);
    const auto stranger = peerIn(theNet->client, kStranger);
    QVERIFY(neighbour && stranger);
    const auto server =
        startServer({{QStringLiteral("KESTRO_ALLOW"), QStringLiteral("2001:db8:77::/64")}});
    QVERIFY(server);
    QVERIFY2(stranger->waitUntilServing(kServer), qPrintable(server->transcript()));
    // The list replaces the default: unique local addresses of the link are no longer served.
    neighbour->send(QStringLiteral("ping"), kServer);
    QVERIFY2(server->waitForErrorLine(droppedLine(kNeighbour)), qPrintable(server->transcript()));
    QVERIFY2(stranger->expectNothingBeforeReady(kServer), qPrintable(stranger->lastError()));
    QVERIFY(neighbour->expectNothingQueued());
}

void Ipv6NetnsTest::dialLimitCountsTheSlash64() {
    const auto first = peerIn(theNet->client, kNeighbour);
    const auto second = peerIn(theNet->client, kNeighboursOtherAddress);
    QVERIFY(first && second);
    const auto server = startServer({{QStringLiteral("KESTRO_DIAL_LIMIT"), QStringLiteral("1/10")}},
                                    "Dead\tnone\n");
    QVERIFY(server);
    QVERIFY2(first->waitUntilServing(kServer), qPrintable(server->transcript()));
    first->send(QStringLiteral("connect:Dead"), kServer);
    QVERIFY2(first->expect(QStringLiteral("message:Connecting with 'Dead'"), kServer),
             qPrintable(first->lastError()));
    QVERIFY2(first->expect(QStringLiteral("status:2"), kServer), qPrintable(first->lastError()));
    first->send(QStringLiteral("disconnect"), kServer);
    QVERIFY2(first->expect(QStringLiteral("status:Disconnected"), kServer),
             qPrintable(first->lastError()));
    QVERIFY2(first->expect(QStringLiteral("status:Connection failed"), kServer),
             qPrintable(first->lastError()));
    // Another address of the same /64 is the same host as far as the limit goes.
    second->send(QStringLiteral("connect:Dead"), kServer);
    QVERIFY2(second->expect(QStringLiteral("message:Dial refused: too many dials from "
                                           "fd00:5::/64; try again in 60 min"),
                            kServer),
             qPrintable(second->lastError() + server->transcript()));
}

void Ipv6NetnsTest::serverBoundToLoopbackAnswersFromIt() {
    const auto peer = peerIn(theNet->server, kLocalPeer);
    QVERIFY(peer);
    const auto server = startServer({{QStringLiteral("KESTRO_BIND"), kLoopback}});
    QVERIFY(server);
    QVERIFY2(peer->waitUntilServing(kLoopback), qPrintable(server->transcript()));
    peer->send(QStringLiteral("connect:Office"), kLoopback);
    for (const char* text : {"message:Connecting with 'Office'", "status:2", "status:1"})
        QVERIFY2(peer->expect(QString::fromLatin1(text), kLoopback), qPrintable(peer->lastError()));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    skipUnlessNamespacesCanBeMade();
    int status = 0;
    {
        Net net;
        QString why;
        if (!net.create(&why)) {
            std::fprintf(stderr, "FAIL: %s\n", qPrintable(why));
            return 1;
        }
        theNet = &net;
        Ipv6NetnsTest test;
        status = QTest::qExec(&test, argc, argv);
        theNet = nullptr;
    }
    return status;
}

#include "e2e_ipv6_netns.moc"

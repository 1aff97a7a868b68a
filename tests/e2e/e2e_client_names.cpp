// Clients that name their server by an IPv6 literal or by a host name, in a network namespace of
// this test whose loopback holds, beside ::1, fd00:5::2 (the server), fd00:5::3 (where no server
// answers), fd00:5::4 (the client) and fd00:5::5 (the test's probe). Every address the name
// resolves to is one of the namespace's own, so the resolver's sorting of destinations (RFC 6724:
// reachable, same scope, same source) finds them equal and keeps the hosts file's order.
// The client resolves through a hosts file and an nsswitch.conf ("hosts: files") of this test,
// which it sees bind-mounted over /etc/hosts and /etc/nsswitch.conf in a mount namespace of its
// own: no name goes to DNS, and the machine's files stay as they are. Needs root, ip and
// unshare; elsewhere it prints one line and exits with 77, which ctest counts as skipped.
#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "e2e/harness.h"
#include "e2e/netns.h"

#include <cstdio>
#include <memory>

using namespace e2e;

namespace {

constexpr quint16 kPort = 18090;  // inside the test's namespace nothing else uses them
constexpr quint16 kSecurePort = 18091;
const QString kServer = QStringLiteral("fd00:5::2");
const QString kSilent = QStringLiteral("fd00:5::3");
const QString kClient = QStringLiteral("fd00:5::4");
const QString kProbe = QStringLiteral("fd00:5::5");
const QString kName = QStringLiteral("gateway.test");

const QByteArray kHosts =
    "::1 localhost\n"
    "fd00:5::3 gateway.test\n"
    "fd00:5::2 gateway.test\n";
const QByteArray kNsswitch = "passwd: files\ngroup: files\nhosts: files\n";
const QByteArray kPhonebook = "Office\t2@0,8192@300\n";
const QByteArray kIdentity = "gw-names";
const QByteArray kKeyHex = "5d0c3e2a7f41b96d08e15c2a9f73b4e6d1a08c5f3e92b7d46a1c0e8f5b3d7a29";

// The namespace, its addresses, and the files the clients resolve with; removed when this goes,
// whatever happened in between.
class Namespace {
  public:
    Namespace()
        : name(QStringLiteral("kestro-names-") +
               QString::number(QCoreApplication::applicationPid())) {}

    // false with the reason when a namespace cannot be made here.
    bool create(QString* why) { return made_.add(name, why); }

    // false with the failing step when the addresses or the files cannot be made.
    bool prepare(QString* why) {
        QList<QStringList> steps{{"-n", name, "link", "set", "lo", "up"}};
        for (const QString& address : {kServer, kSilent, kClient, kProbe})
            steps.append({"-n", name, "address", "add", address + "/128", "dev", "lo", "nodad"});
        if (!TestNamespaces::run(steps, why))
            return false;
        if (!writeFile(hostsPath(), kHosts) || !writeFile(nsswitchPath(), kNsswitch) ||
            !writeKeyFile(keyPath(), kIdentity, kKeyHex)) {
            *why = QStringLiteral("cannot write the test's files in ") + files_.path();
            return false;
        }
        return true;
    }

    // Runs a copy inside the namespace.
    QStringList launcher() const {
        return {ipProgram(), QStringLiteral("netns"), QStringLiteral("exec"), name};
    }
    // Runs a copy inside the namespace, in a mount namespace of its own that shows the test's
    // hosts file and nsswitch.conf in place of the machine's.
    QStringList resolvingLauncher() const {
        return launcher() << unshareProgram() << QStringLiteral("-m") << QStringLiteral("sh")
                          << QStringLiteral("-c")
                          << QStringLiteral(
                                 "mount --bind \"$1\" /etc/hosts && "
                                 "mount --bind \"$2\" /etc/nsswitch.conf && "
                                 "shift 2 && exec \"$@\"")
                          << QStringLiteral("sh") << hostsPath() << nsswitchPath();
    }

    QString keyPath() const { return files_.filePath(QStringLiteral("key")); }

    static QString unshareProgram() {
        return QStandardPaths::findExecutable(QStringLiteral("unshare"),
                                              {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    }

    const QString name;

  private:
    QString hostsPath() const { return files_.filePath(QStringLiteral("hosts")); }
    QString nsswitchPath() const { return files_.filePath(QStringLiteral("nsswitch.conf")); }
    static bool writeFile(const QString& path, const QByteArray& contents) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(contents) == contents.size();
    }

    QTemporaryDir files_;
    TestNamespaces made_;
};

Namespace* theNamespace = nullptr;

// A peer of the test at `address`:`port`, its socket made inside the test's namespace, so that
// nothing it sends leaves that namespace; null when it cannot be made there.
std::unique_ptr<TestPeer> peerAt(const QString& address, quint16 port) {
    std::unique_ptr<TestPeer> peer;
    inNetworkNamespace(TestNamespaces::path(theNamespace->name),
                       [&] { peer = std::make_unique<TestPeer>(address, port); });
    if (peer && !peer->isBound())
        peer.reset();
    return peer;
}

// A client bound to kClient in the namespace; `resolving`: it sees the test's hosts file.
std::unique_ptr<KestroProcess> startClient(
    const QStringList& arguments, bool resolving,
    const std::function<void(KestroProcess&)>& configure = {}) {
    auto client = std::make_unique<KestroProcess>(kPort);
    client->setBindAddress(kClient);
    client->setLauncher(resolving ? theNamespace->resolvingLauncher() : theNamespace->launcher());
    if (configure)
        configure(*client);
    if (!client->start(arguments))
        return nullptr;
    return client;
}

// A server bound to kServer in the namespace, serving once the probe's ping is answered.
std::unique_ptr<KestroProcess> startServer(
    const std::function<void(KestroProcess&)>& configure = {}) {
    auto server = std::make_unique<KestroProcess>(kPort);
    server->setBindAddress(kServer);
    server->setPhonebook(kPhonebook);
    server->setLauncher(theNamespace->launcher());
    if (configure)
        configure(*server);
    const std::unique_ptr<TestPeer> probe = peerAt(kProbe, kPort);
    if (!probe || !server->start({QStringLiteral("/server")}) || !probe->waitUntilServing(kServer))
        return nullptr;
    return server;
}

void setKey(KestroProcess& process) {
    process.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"), theNamespace->keyPath());
    process.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"), QString::number(kSecurePort));
}

}  // namespace

class ClientNamesTest : public QObject {
    Q_OBJECT

  private slots:
    void connectsByAnIpv6Literal_data();
    void connectsByAnIpv6Literal();
    void nameTriesItsAddressesInOrder();
    void keyedClientTriesEachAddressWithItsOwnHandshake();
    void nameNotFoundEndsTheClient_data();
    void nameNotFoundEndsTheClient();
};

void ClientNamesTest::connectsByAnIpv6Literal_data() {
    QTest::addColumn<QString>("server");
    QTest::newRow("bare") << "::1";
    QTest::newRow("in brackets") << "[::1]";
}

// The server is a peer of the test at ::1, so every datagram of the exchange is seen.
void ClientNamesTest::connectsByAnIpv6Literal() {
    QFETCH(QString, server);
    const std::unique_ptr<TestPeer> peer = peerAt(QStringLiteral("::1"), kPort);
    QVERIFY(peer);
    const auto client = startClient({u'/' + server, QStringLiteral("/connect:Office")}, false);
    QVERIFY(client);
    QVERIFY2(peer->expect(QStringLiteral("ping"), kClient), qPrintable(peer->lastError()));
    peer->send(QStringLiteral("ready"), kClient);
    QVERIFY2(peer->expect(QStringLiteral("connect:Office"), kClient),
             qPrintable(peer->lastError()));
    peer->send(QStringLiteral("status:8192"), kClient);
    QVERIFY2(client->waitForExit(), qPrintable(client->transcript()));
    QCOMPARE(client->exitCode(), 0);
    QVERIFY2(client->errorLines().isEmpty(), qPrintable(client->transcript()));
}

// gateway.test resolves to kSilent first, then to kServer: the client pings kSilent, hears
// nothing for its two seconds, then connects through kServer. Had it asked kServer first, it
// would have stopped there and kSilent would have heard nothing.
void ClientNamesTest::nameTriesItsAddressesInOrder() {
    const std::unique_ptr<TestPeer> silent = peerAt(kSilent, kPort);
    QVERIFY(silent);
    const auto server = startServer();
    QVERIFY(server);
    const auto client = startClient({u'/' + kName, QStringLiteral("/connect:Office")}, true);
    QVERIFY(client);
    QVERIFY2(silent->expect(QStringLiteral("ping"), kClient), qPrintable(silent->lastError()));
    QVERIFY2(client->waitForLine(QStringLiteral("picture: success")),
             qPrintable(client->transcript() + server->transcript()));
    QVERIFY2(client->waitForExit(), qPrintable(client->transcript()));
    QCOMPARE(client->exitCode(), 0);
    // The client spoke to the silent address once and then only to its server.
    QVERIFY(silent->expectNothingQueued());
}

// A keyed client opens a secure session with each address in turn: its handshake's first
// record (a DTLS handshake record, content type 22) reaches kSilent, then the session with
// kServer carries the request.
void ClientNamesTest::keyedClientTriesEachAddressWithItsOwnHandshake() {
    const std::unique_ptr<TestPeer> silent = peerAt(kSilent, kSecurePort);
    QVERIFY(silent);
    const auto server = startServer(setKey);
    QVERIFY(server);
    const auto client =
        startClient({u'/' + kName, QStringLiteral("/connect:Office")}, true, setKey);
    QVERIFY(client);
    const std::optional<Datagram> hello = silent->waitForDatagram();
    QVERIFY2(hello, qPrintable(client->transcript()));
    QCOMPARE(hello->sender, kClient);
    QCOMPARE(hello->text.left(1), QString(QChar(22)));
    QVERIFY2(client->waitForLine(QStringLiteral("picture: success")),
             qPrintable(client->transcript() + server->transcript()));
    QVERIFY2(client->waitForExit(), qPrintable(client->transcript()));
    QCOMPARE(client->exitCode(), 0);
}

void ClientNamesTest::nameNotFoundEndsTheClient_data() {
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("line");
    QTest::newRow("English") << false
                             << "Kestro: The name nowhere.test was not found; give the server's "
                                "address or a name that this computer can resolve.";
    QTest::newRow("German") << true
                            << "Kestro: Der Name nowhere.test wurde nicht gefunden; geben Sie die "
                               "Adresse des Servers an oder einen Namen, den dieser Rechner "
                               "aufl\u00f6sen kann.";
}

void ClientNamesTest::nameNotFoundEndsTheClient() {
    QFETCH(bool, german);
    QFETCH(QString, line);
    const auto client =
        startClient({QStringLiteral("/nowhere.test"), QStringLiteral("/disconnect")}, true,
                    [german](KestroProcess& process) {
                        if (german)
                            process.setGerman();
                    });
    QVERIFY(client);
    QVERIFY2(client->waitForExit(), qPrintable(client->transcript()));
    QCOMPARE(client->exitCode(), 1);
    QCOMPARE(client->errorLines(), QStringList{line});
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    skipUnlessNamespacesCanBeMade();
    if (Namespace::unshareProgram().isEmpty()) {
        std::printf("SKIP: unshare is missing\n");
        return 77;
    }
    int status = 0;
    {
        Namespace ns;
        QString why;
        if (!ns.create(&why)) {
            std::printf("SKIP: no network namespaces here (%s)\n", qPrintable(why));
            return 77;
        }
        if (!ns.prepare(&why)) {
            std::fprintf(stderr, "FAIL: %s\n", qPrintable(why));
            return 1;
        }
        theNamespace = &ns;
        ClientNamesTest test;
        status = QTest::qExec(&test, argc, argv);
        theNamespace = nullptr;
    }
    return status;
}

#include "e2e_client_names.moc"

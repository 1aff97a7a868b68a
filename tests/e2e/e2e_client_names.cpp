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
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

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

QString findProgram(const QString& name) {
    return QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
               QStringLiteral("/bin")});
}

// Runs `ip ARGUMENTS`; false with its error output in `why` when it fails.
bool runIp(const QStringList& arguments, QString* why = nullptr) {
    QProcess ip;
    ip.start(findProgram(QStringLiteral("ip")), arguments);
    if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit ||
        ip.exitCode() != 0) {
        if (why) {
            *why = QStringLiteral("ip ") + arguments.join(u' ') + QStringLiteral(": ") +
                   QString::fromLocal8Bit(ip.readAllStandardError()).trimmed();
        }
        return false;
    }
    return true;
}

// The namespace, its addresses, and the files the clients resolve with; removed when this goes,
// whatever happened in between.
class Namespace {
  public:
    Namespace()
        : name(QStringLiteral("kestro-names-") +
               QString::number(QCoreApplication::applicationPid())) {}
    ~Namespace() {
        if (created_)
            runIp({QStringLiteral("netns"), QStringLiteral("delete"), name});
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    // false with the reason when a namespace cannot be made here.
    bool create(QString* why) {
        created_ = runIp({QStringLiteral("netns"), QStringLiteral("add"), name}, why);
        return created_;
    }

    // false with the failing step when the addresses or the files cannot be made.
    bool prepare(QString* why) {
        QList<QStringList> steps{{"-n", name, "link", "set", "lo", "up"}};
        for (const QString& address : {kServer, kSilent, kClient, kProbe})
            steps.append({"-n", name, "address", "add", address + "/128", "dev", "lo", "nodad"});
        for (const QStringList& step : steps) {
            if (!runIp(step, why))
                return false;
        }
        if (!writeFile(hostsPath(), kHosts) || !writeFile(nsswitchPath(), kNsswitch) ||
            !writeKeyFile(keyPath(), kIdentity, kKeyHex)) {
            *why = QStringLiteral("cannot write the test's files in ") + files_.path();
            return false;
        }
        return true;
    }

    // Runs a copy inside the namespace.
    QStringList launcher() const {
        return {findProgram(QStringLiteral("ip")), QStringLiteral("netns"), QStringLiteral("exec"),
                name};
    }
    // Runs a copy inside the namespace, in a mount namespace of its own that shows the test's
    // hosts file and nsswitch.conf in place of the machine's.
    QStringList resolvingLauncher() const {
        return launcher() << findProgram(QStringLiteral("unshare")) << QStringLiteral("-m")
                          << QStringLiteral("sh") << QStringLiteral("-c")
                          << QStringLiteral(
                                 "mount --bind \"$1\" /etc/hosts && "
                                 "mount --bind \"$2\" /etc/nsswitch.conf && "
                                 "shift 2 && exec \"$@\"")
                          << QStringLiteral("sh") << hostsPath() << nsswitchPath();
    }

    QString keyPath() const { return files_.filePath(QStringLiteral("key")); }
    QString nsPath() const { return QStringLiteral("/run/netns/") + name; }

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
    bool created_ = false;
};

Namespace* theNamespace = nullptr;

struct Received {
    QByteArray data;
    QString sender;
};

// A UDP socket made inside the test's namespace, bound to one of its addresses. A socket belongs
// to the namespace it was made in, so nothing it sends leaves that namespace; when it cannot be
// made there, there is no socket at all and nothing is sent.
class NsPeer {
  public:
    NsPeer(const QString& address, quint16 port) : port_(port) {
        const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there =
            ::open(theNamespace->nsPath().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
            fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The rest of the test lives in the machine's namespace.
            if (::setns(home, CLONE_NEWNET) != 0)
                qFatal("cannot return to the test's own network namespace");
        }
        if (home >= 0)
            ::close(home);
        if (there >= 0)
            ::close(there);
        sockaddr_in6 local = socketAddress(address);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NsPeer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NsPeer(const NsPeer&) = delete;
    NsPeer& operator=(const NsPeer&) = delete;

    bool isBound() const { return fd_ >= 0; }

    void send(const QByteArray& data, const QString& to) {
        if (fd_ < 0)
            return;
        sockaddr_in6 target = socketAddress(to);
        ::sendto(fd_, data.constData(), static_cast<size_t>(data.size()), 0,
                 reinterpret_cast<sockaddr*>(&target), sizeof target);
    }

    std::optional<Received> receive(int timeoutMs = kDefaultTimeoutMs) {
        pollfd waiting{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&waiting, 1, timeoutMs) <= 0)
            return std::nullopt;
        char buffer[2048];
        sockaddr_in6 from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return std::nullopt;
        char address[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &from.sin6_addr, address, sizeof address);
        return Received{QByteArray(buffer, static_cast<qsizetype>(n)),
                        QString::fromLatin1(address)};
    }

    // The next datagram as "TEXT from SENDER", or "nothing".
    QString next(int timeoutMs = kDefaultTimeoutMs) {
        const std::optional<Received> got = receive(timeoutMs);
        return got ? QString::fromLatin1(got->data) + QStringLiteral(" from ") + got->sender
                   : QStringLiteral("nothing");
    }

    // Pings `to` until it answers "ready", then swallows the answers to the extra pings.
    bool waitUntilServing(const QString& to) {
        const QDeadlineTimer deadline(kDefaultTimeoutMs);
        while (!deadline.hasExpired()) {
            send("ping", to);
            if (const auto got = receive(200); got && got->data == "ready") {
                while (receive(300)) {
                }
                return true;
            }
        }
        return false;
    }

  private:
    sockaddr_in6 socketAddress(const QString& address) const {
        sockaddr_in6 result{};
        result.sin6_family = AF_INET6;
        result.sin6_port = htons(port_);
        ::inet_pton(AF_INET6, address.toLatin1().constData(), &result.sin6_addr);
        return result;
    }

    int fd_ = -1;
    quint16 port_;
};

QString from(const QString& text, const QString& sender) {
    return text + QStringLiteral(" from ") + sender;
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
    NsPeer probe(kProbe, kPort);
    if (!probe.isBound() || !server->start({QStringLiteral("/server")}) ||
        !probe.waitUntilServing(kServer))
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
    NsPeer peer(QStringLiteral("::1"), kPort);
    QVERIFY(peer.isBound());
    const auto client = startClient({u'/' + server, QStringLiteral("/connect:Office")}, false);
    QVERIFY(client);
    QCOMPARE(peer.next(), from("ping", kClient));
    peer.send("ready", kClient);
    QCOMPARE(peer.next(), from("connect:Office", kClient));
    peer.send("status:8192", kClient);
    QVERIFY2(client->waitForExit(), qPrintable(client->transcript()));
    QCOMPARE(client->exitCode(), 0);
    QVERIFY2(client->errorLines().isEmpty(), qPrintable(client->transcript()));
}

// gateway.test resolves to kSilent first, then to kServer: the client pings kSilent, hears
// nothing for its two seconds, then connects through kServer. Had it asked kServer first, it
// would have stopped there and kSilent would have heard nothing.
void ClientNamesTest::nameTriesItsAddressesInOrder() {
    NsPeer silent(kSilent, kPort);
    QVERIFY(silent.isBound());
    const auto server = startServer();
    QVERIFY(server);
    const auto client = startClient({u'/' + kName, QStringLiteral("/connect:Office")}, true);
    QVERIFY(client);
    QCOMPARE(silent.next(), from("ping", kClient));
    QVERIFY2(client->waitForLine(QStringLiteral("picture: success")),
             qPrintable(client->transcript() + server->transcript()));
    QVERIFY2(client->waitForExit(), qPrintable(client->transcript()));
    QCOMPARE(client->exitCode(), 0);
    // The client spoke to the silent address once and then only to its server.
    QCOMPARE(silent.next(0), QStringLiteral("nothing"));
}

// A keyed client opens a secure session with each address in turn: its handshake's first
// record (a DTLS handshake record, content type 22) reaches kSilent, then the session with
// kServer carries the request.
void ClientNamesTest::keyedClientTriesEachAddressWithItsOwnHandshake() {
    NsPeer silent(kSilent, kSecurePort);
    QVERIFY(silent.isBound());
    const auto server = startServer(setKey);
    QVERIFY(server);
    const auto client =
        startClient({u'/' + kName, QStringLiteral("/connect:Office")}, true, setKey);
    QVERIFY(client);
    const std::optional<Received> hello = silent.receive();
    QVERIFY2(hello, qPrintable(client->transcript()));
    QCOMPARE(hello->sender, kClient);
    QCOMPARE(hello->data.left(1), QByteArray(1, 22));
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
    if (::geteuid() != 0) {
        std::printf("SKIP: not root: network and mount namespaces need root\n");
        return 77;
    }
    for (const char* program : {"ip", "unshare"}) {
        if (findProgram(QString::fromLatin1(program)).isEmpty()) {
            std::printf("SKIP: %s is missing\n", program);
            return 77;
        }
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

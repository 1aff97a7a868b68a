// Whom a real server admits, and which address its replies leave from, across a veth pair:
// the server runs in a network namespace of this test, bound to every address, with two
// addresses on its end of the pair (10.200.1.1/24 and 10.200.1.7/24) and a route to the
// stranger's address through the far end; the test's client sockets live in a second namespace of
// this test, on the far end (10.200.1.2/24, and 172.31.1.2/32 as a sender from another network).
// Nothing of the machine's own interfaces, routes or resolver is touched: every interface is made
// inside the test's namespaces and goes with them. Needs root and iproute2; elsewhere it prints one
// line and exits with 77, which ctest counts as skipped.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSet>
#include <QTest>

#include "e2e/harness.h"
#include "e2e/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

using namespace e2e;

namespace {

constexpr quint16 kPort = 18080;  // inside the test's namespaces nothing else uses it
const QString kServerFirst = QStringLiteral("10.200.1.1");
const QString kServerSecond = QStringLiteral("10.200.1.7");
const QString kNeighbour = QStringLiteral("10.200.1.2");
const QString kStranger = QStringLiteral("172.31.1.2");

// The two namespaces and the veth pair between them; removed when this goes, whatever
// happened in between.
class Namespaces {
  public:
    Namespaces() {
        const QString id = QString::number(QCoreApplication::applicationPid());
        server = QStringLiteral("kestro-adm-s") + id;
        client = QStringLiteral("kestro-adm-c") + id;
        serverLink = QStringLiteral("kadm") + id.right(6) + QStringLiteral("s");
        clientLink = QStringLiteral("kadm") + id.right(6) + QStringLiteral("c");
    }

    // false with the reason when namespaces cannot be made here.
    bool create(QString* why) { return made_.add(server, why) && made_.add(client, why); }

    // false with the failing command when the wiring fails.
    bool wire(QString* why) {
        const QString s = server;
        const QString c = client;
        return TestNamespaces::run(
            {
                {"-n", s, "link", "set", "lo", "up"},
                {"-n", c, "link", "set", "lo", "up"},
                // Made inside the server's namespace, its peer moved straight into the client's.
                {"-n", s, "link", "add", serverLink, "type", "veth", "peer", "name", clientLink,
                 "netns", c},
                {"-n", s, "address", "add", kServerFirst + "/24", "dev", serverLink},
                {"-n", s, "address", "add", kServerSecond + "/24", "dev", serverLink},
                {"-n", s, "link", "set", serverLink, "up"},
                {"-n", c, "address", "add", kNeighbour + "/24", "dev", clientLink},
                {"-n", c, "address", "add", kStranger + "/32", "dev", clientLink},
                {"-n", c, "link", "set", clientLink, "up"},
                {"-n", s, "route", "add", kStranger, "via", kNeighbour},
            },
            why);
    }

    QString nsPath(const QString& name) const { return TestNamespaces::path(name); }

    QString server;
    QString client;
    QString serverLink;
    QString clientLink;

  private:
    TestNamespaces made_;
};

Namespaces* theNamespaces = nullptr;

struct Received {
    QString text;
    QString sender;
};

// A UDP socket made inside the client's namespace, bound to one of its addresses at the
// shared port. A socket belongs to the namespace it was made in, so everything it sends goes
// through the test's veth and never through the machine's own routes; when it cannot be made
// there, there is no socket at all and nothing is sent.
class NsPeer {
  public:
    NsPeer(const QString& nsPath, const QString& address) {
        inNetworkNamespace(nsPath,
                           [this] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        sockaddr_in local = socketAddress(address);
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

    void send(const QString& text, const QString& to) {
        if (fd_ < 0)
            return;
        if (text.startsWith(QLatin1String("connect")) || text.startsWith(QLatin1String("disconn")))
            serversAsked_.insert(to);
        const QByteArray bytes = text.toLatin1();
        sockaddr_in target = socketAddress(to);
        ::sendto(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                 reinterpret_cast<sockaddr*>(&target), sizeof target);
    }

    // The next datagram within `timeoutMs`. The "ping" of a server this peer sent "connect:" or
    // "disconnect" to is answered with "ready" on the way, as a client answers its server's.
    std::optional<Received> receive(int timeoutMs = kDefaultTimeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(deadline.remainingTime())) <= 0)
                return std::nullopt;
            char buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return std::nullopt;
            char address[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
            Received got{QString::fromLatin1(buffer, static_cast<qsizetype>(n)),
                         QString::fromLatin1(address)};
            if (got.text != QLatin1String("ping") || !serversAsked_.contains(got.sender))
                return got;
            ::sendto(fd_, "ready", 5, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    // The next datagram, as "TEXT from SENDER", or "nothing".
    QString next(int timeoutMs = kDefaultTimeoutMs) {
        const std::optional<Received> got = receive(timeoutMs);
        return got ? got->text + QStringLiteral(" from ") + got->sender : QStringLiteral("nothing");
    }

  private:
    static sockaddr_in socketAddress(const QString& address) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(kPort);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &result.sin_addr);
        return result;
    }

    int fd_ = -1;
    QSet<QString> serversAsked_;
};

QString from(const QString& text, const QString& sender) {
    return text + QStringLiteral(" from ") + sender;
}

// Asks `server` for a token ("verify:") and sends `request` with it, as a watch client does;
// the cookie must come from `server` too. Empty on success, else what came instead.
QString sendBearing(NsPeer& peer, const QString& request, const QString& server) {
    peer.send(QStringLiteral("verify:"), server);
    QString answer = peer.next();
    const QString tail = QStringLiteral(" from ") + server;
    if (!answer.startsWith(QLatin1String("cookie:")) || !answer.endsWith(tail))
        return answer;
    const QString token = answer.mid(7, answer.size() - 7 - tail.size());
    peer.send(QStringLiteral("bearer:") + token + ':' + request, server);
    return {};
}

// A server in the server's namespace, bound to every address (no KESTRO_BIND).
std::unique_ptr<KestroProcess> startNamespacedServer(const QMap<QString, QString>& environment = {},
                                                     const QByteArray& phonebook = {}) {
    auto server = std::make_unique<KestroProcess>(kPort);
    server->setLauncher(
        {ipProgram(), QStringLiteral("netns"), QStringLiteral("exec"), theNamespaces->server});
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        server->setEnvironment(it.key(), it.value());
    if (!phonebook.isEmpty())
        server->setPhonebook(phonebook);
    if (!server->start({QStringLiteral("/server")}))
        return nullptr;
    return server;
}

// Pings `to` from `peer` until the server answers; false when it never does.
bool waitUntilServing(NsPeer& peer, const QString& to) {
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    while (!deadline.hasExpired()) {
        peer.send(QStringLiteral("ping"), to);
        if (const auto got = peer.receive(200); got && got->text == QLatin1String("ready")) {
            while (peer.receive(300)) {
            }
            return true;
        }
    }
    return false;
}

QString droppedLine(int count, const QString& sender) {
    return QStringLiteral("kestro: %1 datagrams not admitted and dropped, the last from %2 on %3")
        .arg(count)
        .arg(sender, theNamespaces->serverLink);
}

}  // namespace

class AdmissionNetnsTest : public QObject {
    Q_OBJECT

  private slots:
    void repliesLeaveFromTheAddressTheRequestReached();
    void watchNoticesLeaveFromTheAddressTheWatchReached();
    void senderOfAnotherNetworkIsDroppedAndCounted();
    void allowListAdmitsTheOtherNetworkInstead();
    void arrivalsOnTheUplinkAreDropped();
};

void AdmissionNetnsTest::repliesLeaveFromTheAddressTheRequestReached() {
    NsPeer neighbour(theNamespaces->nsPath(theNamespaces->client), kNeighbour);
    QVERIFY(neighbour.isBound());
    const auto server = startNamespacedServer();
    QVERIFY(server);
    QVERIFY2(waitUntilServing(neighbour, kServerFirst), qPrintable(server->transcript()));
    // The second address is not the one the host would choose for the reply.
    neighbour.send(QStringLiteral("ping"), kServerSecond);
    QCOMPARE(neighbour.next(), from("ready", kServerSecond));
    QCOMPARE(sendBearing(neighbour, QStringLiteral("list"), kServerSecond), QString());
    QCOMPARE(neighbour.next(), from("entry:Office", kServerSecond));
    QCOMPARE(neighbour.next(), from("entry:Home", kServerSecond));
    QCOMPARE(neighbour.next(), from("entries:2", kServerSecond));
    neighbour.send(QStringLiteral("ping"), kServerFirst);
    QCOMPARE(neighbour.next(), from("ready", kServerFirst));
}

void AdmissionNetnsTest::watchNoticesLeaveFromTheAddressTheWatchReached() {
    NsPeer neighbour(theNamespaces->nsPath(theNamespaces->client), kNeighbour);
    QVERIFY(neighbour.isBound());
    const auto server = startNamespacedServer({}, "Office\t2@0,8192@300\n");
    QVERIFY(server);
    QVERIFY2(waitUntilServing(neighbour, kServerFirst), qPrintable(server->transcript()));
    QCOMPARE(sendBearing(neighbour, QStringLiteral("watch"), kServerSecond), QString());
    QCOMPARE(neighbour.next(), from("uplink:none", kServerSecond));
    // The dial's replies go from the address its request reached, the notices from the
    // address of the watch.
    neighbour.send(QStringLiteral("connect:Office"), kServerFirst);
    QStringList seen;
    while (!seen.contains(from("status:8192", kServerFirst))) {
        const QString next = neighbour.next();
        QVERIFY2(next != QLatin1String("nothing"), qPrintable(seen.join(u'\n')));
        seen << next;
    }
    QVERIFY2(seen.contains(from("uplink:2:Office", kServerSecond)), qPrintable(seen.join(u'\n')));
    // The usage that follows a connected line's "uplink:" is a notice as well.
    for (const QString& line : std::as_const(seen)) {
        const bool notice =
            line.startsWith(QLatin1String("uplink:")) || line.startsWith(QLatin1String("online:"));
        QVERIFY2(line.endsWith(notice ? kServerSecond : kServerFirst), qPrintable(line));
    }
    if (!seen.contains(from("uplink:8192:Office", kServerSecond)))
        QCOMPARE(neighbour.next(), from("uplink:8192:Office", kServerSecond));
}

void AdmissionNetnsTest::senderOfAnotherNetworkIsDroppedAndCounted() {
    NsPeer neighbour(theNamespaces->nsPath(theNamespaces->client), kNeighbour);
    NsPeer stranger(theNamespaces->nsPath(theNamespaces->client), kStranger);
    QVERIFY(neighbour.isBound() && stranger.isBound());
    const auto server = startNamespacedServer();
    QVERIFY(server);
    QVERIFY2(waitUntilServing(neighbour, kServerFirst), qPrintable(server->transcript()));
    stranger.send(QStringLiteral("ping"), kServerFirst);
    stranger.send(QStringLiteral("connect:Office"), kServerFirst);
    // The neighbour's ping is handled after the stranger's datagrams: by its "ready" whatever
    // they drew has reached the stranger.
    neighbour.send(QStringLiteral("ping"), kServerFirst);
    QCOMPARE(neighbour.next(), from("ready", kServerFirst));
    QCOMPARE(stranger.next(0), QStringLiteral("nothing"));
    // The first drop is reported at once; the second waits for the minute to pass.
    QVERIFY2(server->waitForErrorLine(droppedLine(1, kStranger)), qPrintable(server->transcript()));
    QVERIFY(!server->waitForErrorLine(droppedLine(1, kStranger), 0));
    // The neighbour is still served, and nothing was dialed.
    QCOMPARE(sendBearing(neighbour, QStringLiteral("watch"), kServerFirst), QString());
    QCOMPARE(neighbour.next(), from("uplink:none", kServerFirst));
}

void AdmissionNetnsTest::allowListAdmitsTheOtherNetworkInstead() {
    NsPeer neighbour(theNamespaces->nsPath(theNamespaces->client), kNeighbour);
    NsPeer stranger(theNamespaces->nsPath(theNamespaces->client), kStranger);
    QVERIFY(neighbour.isBound() && stranger.isBound());
    const auto server = startNamespacedServer(
        {{QStringLiteral("KESTRO_ALLOW"), kStranger + QStringLiteral("/24")}});
    QVERIFY(server);
    QVERIFY2(waitUntilServing(stranger, kServerSecond), qPrintable(server->transcript()));
    stranger.send(QStringLiteral("ping"), kServerSecond);
    QCOMPARE(stranger.next(), from("ready", kServerSecond));
    // The list replaces the attached network.
    neighbour.send(QStringLiteral("ping"), kServerFirst);
    QVERIFY2(server->waitForErrorLine(droppedLine(1, kNeighbour)),
             qPrintable(server->transcript()));
    stranger.send(QStringLiteral("ping"), kServerSecond);
    QCOMPARE(stranger.next(), from("ready", kServerSecond));
    QCOMPARE(neighbour.next(0), QStringLiteral("nothing"));
}

void AdmissionNetnsTest::arrivalsOnTheUplinkAreDropped() {
    NsPeer neighbour(theNamespaces->nsPath(theNamespaces->client), kNeighbour);
    QVERIFY(neighbour.isBound());
    // The simulated entry stands for the veth while it is listed.
    const QByteArray phonebook =
        "Uplink\t2@0,8192@200\t0\t" + theNamespaces->serverLink.toLatin1() + "\n";
    const auto server = startNamespacedServer({}, phonebook);
    QVERIFY(server);
    QVERIFY2(waitUntilServing(neighbour, kServerFirst), qPrintable(server->transcript()));
    neighbour.send(QStringLiteral("connect:Uplink"), kServerFirst);
    QStringList seen;
    while (!seen.contains(from("status:8192", kServerFirst))) {
        const QString next = neighbour.next();
        QVERIFY2(next != QLatin1String("nothing"), qPrintable(seen.join(u'\n')));
        seen << next;
    }
    // From now on the veth is the uplink: its senders are dropped.
    // Its ping is reported as dropped, in the pass that would have answered it; no other
    // sender is left to ask behind it.
    neighbour.send(QStringLiteral("ping"), kServerFirst);
    QVERIFY2(server->waitForErrorLine(droppedLine(1, kNeighbour)),
             qPrintable(server->transcript()));
    QCOMPARE(neighbour.next(0), QStringLiteral("nothing"));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    skipUnlessNamespacesCanBeMade();
    int status = 0;
    {
        Namespaces namespaces;
        QString why;
        if (!namespaces.create(&why)) {
            std::printf("SKIP: no network namespaces here (%s)\n", qPrintable(why));
            return 77;
        }
        if (!namespaces.wire(&why)) {
            std::fprintf(stderr, "FAIL: %s\n", qPrintable(why));
            return 1;
        }
        theNamespaces = &namespaces;
        AdmissionNetnsTest test;
        status = QTest::qExec(&test, argc, argv);
        theNamespaces = nullptr;
    }
    return status;
}

#include "e2e_admission_netns.moc"

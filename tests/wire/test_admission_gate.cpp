// The server's admission on the fakes: which datagrams the dispatcher acts on, where the
// replies leave from, and how drops are counted and reported.
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"

#include <QObject>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

namespace {

constexpr int kLan = FakeNetworkInterfaces::kLan;
constexpr int kLoopback = FakeNetworkInterfaces::kLoopback;
constexpr int kOther = 7;  // an interface the fake host does not list until a refresh
const QString kLanClient = QStringLiteral("10.0.0.7");
const QString kLanAddress = QStringLiteral("10.0.0.1");
// Outside the networks attached to the fake host; only
// unknownInterfaceIsReadAgainAtMostOncePerSecond() attaches one that contains it.
const QString kStranger = QStringLiteral("172.31.9.9");

// A server on the simulated service, as the start-up makes it, with its report lines kept.
struct Server {
    Server() {
        fake.useSimulation(SimBackend::builtInPhonebook());
        program = std::make_unique<WiredServer>(fake.runtime());
        program->msg = loadMessages(true);
        // Set before any datagram can arrive, so that reports holds every line from the first drop
        // on.
        program->admission.onReport = [this](const QString& line) { reports << line; };
        program->statusWindow();
        fake.network.bound = true;
    }
    // Returns only the replies to this datagram, so an empty list means it was dropped. Advancing
    // by 0 runs what is due without moving the clock, which leaves the limits per second and per
    // minute untouched.
    QStringList ping(const QString& from, int interfaceIndex, const QString& local = QString()) {
        const qsizetype before = static_cast<qsizetype>(fake.network.sent.size());
        fake.network.deliverVia("ping", from, local, interfaceIndex);
        fake.time.advance(0);
        return fake.network.sentTexts().mid(before);
    }

    // Declared before the program, which runs on it and so has to be destroyed first.
    FakeRuntime fake;
    std::unique_ptr<WiredServer> program;
    QStringList reports;
};

}  // namespace

class AdmissionGateTest : public QObject {
    Q_OBJECT
  private slots:
    void admitsByArrival_data();
    void admitsByArrival();
    void uplinkIsAskedOnlyWhenItMatters();
    void unknownInterfaceIsReadAgainAtMostOncePerSecond();
    void dropsAreReportedAtMostOnceAMinute();
    void reportEscapesTheSender();
    void repliesLeaveFromTheAddressTheRequestReached();
    void watchNoticesLeaveFromTheSubscriptionsAddress();
    void clientHasNoGate();
};

// An empty allow text stands for the default rule: the sender must be on loopback or on a network
// attached to the interface it arrived on, and that interface must not be the uplink. The prefix
// can only narrow what the allow rule lets in.
void AdmissionGateTest::admitsByArrival_data() {
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("uplinks");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("interfaceIndex");
    QTest::addColumn<bool>("admitted");
    const QStringList none;
    const QStringList lan{QStringLiteral("lan0")};
    QTest::newRow("LAN sender") << ""
                                << "" << none << kLanClient << kLan << true;
    QTest::newRow("stranger on the LAN") << ""
                                         << "" << none << kStranger << kLan << false;
    QTest::newRow("loopback") << ""
                              << "" << none << "127.0.0.3" << kLoopback << true;
    // The same sender as in the first row; only the uplink's name differs, and that alone turns it
    // away.
    QTest::newRow("LAN is the uplink") << ""
                                       << "" << lan << kLanClient << kLan << false;
    QTest::newRow("loopback while the LAN is the uplink")
        << ""
        << "" << lan << "127.0.0.3" << kLoopback << true;
    QTest::newRow("listed stranger") << "172.31.0.0/16"
                                     << "" << none << kStranger << kLan << true;
    QTest::newRow("list leaves out the LAN") << "172.31.0.0/16"
                                             << "" << none << kLanClient << kLan << false;
    // With "any" not even arrival on the uplink matters.
    QTest::newRow("any") << "any"
                         << "" << lan << kStranger << kLan << true;
    QTest::newRow("any, prefix on top") << "any"
                                        << "10." << none << kStranger << kLan << false;
    QTest::newRow("prefix on top") << ""
                                   << "10.0.0.8" << none << kLanClient << kLan << false;
}

void AdmissionGateTest::admitsByArrival() {
    QFETCH(QString, allow);
    QFETCH(QString, prefix);
    QFETCH(QStringList, uplinks);
    QFETCH(QString, sender);
    QFETCH(int, interfaceIndex);
    QFETCH(bool, admitted);

    FakeRuntime plain;  // the scripted service names the uplinks
    // Named as the interfaces are, here lan0. Server is not used in this test because it runs on
    // the simulated service instead of this scripted one.
    plain.backend.uplinks = uplinks;
    WiredServer program(plain.runtime());
    program.msg = loadMessages(true);
    // The result is dereferenced unchecked, so each row needs an allow text that parses.
    program.serving.allow = *AllowPolicy::parse(allow);
    program.serving.ipFilter = prefix;
    program.statusWindow();
    plain.network.bound = true;
    plain.network.deliverVia("ping", sender, QString(), interfaceIndex);
    plain.time.advance(0);
    // Reply and counter are checked together: an admitted datagram is answered and not counted, a
    // dropped one is counted and gets no reply.
    QCOMPARE(plain.network.sentTexts(), admitted ? QStringList{"ready"} : QStringList{});
    QCOMPARE(program.admission.dropped(), admitted ? 0U : 1U);
}

// Three pings are all admitted, but only the second depends on the uplink: loopback passes without
// the question, a LAN sender needs it, and "any" makes it pointless again. The count therefore
// goes 0, 1, 1.
void AdmissionGateTest::uplinkIsAskedOnlyWhenItMatters() {
    FakeRuntime fake;
    WiredServer program(fake.runtime());
    program.statusWindow();
    fake.network.bound = true;
    fake.network.deliverVia("ping", QStringLiteral("127.0.0.3"), QString(), kLoopback);
    fake.time.advance(0);
    QCOMPARE(fake.backend.uplinkQueries, 0);
    fake.network.deliverVia("ping", kLanClient, QString(), kLan);
    fake.time.advance(0);
    QCOMPARE(fake.backend.uplinkQueries, 1);
    // Changed while the server runs; the next datagram is already judged by the new policy.
    program.serving.allow = *AllowPolicy::parse(QStringLiteral("any"));
    fake.network.deliverVia("ping", kLanClient, QString(), kLan);
    fake.time.advance(0);
    QCOMPARE(fake.backend.uplinkQueries, 1);
    QCOMPARE(fake.interfaces.refreshes, 0);
    QCOMPARE(fake.network.sentTexts(), (QStringList{"ready", "ready", "ready"}));
}

void AdmissionGateTest::unknownInterfaceIsReadAgainAtMostOncePerSecond() {
    Server server;
    FakeNetworkInterfaces& interfaces = server.fake.interfaces;
    // Too soon after the last reading: the new interface stays unknown, the sender dropped.
    interfaces.refreshAllowed = false;
    QCOMPARE(server.ping(kStranger, kOther), QStringList{});
    // An attempt that is not allowed does not count as a reading.
    QCOMPARE(interfaces.refreshes, 0);
    // The next reading finds it, with the stranger's network attached.
    interfaces.refreshAllowed = true;
    std::vector<InterfaceFacts> after = interfaces.interfaces;
    after.push_back({kOther, QStringLiteral("veth1"), false, {{0xAC1F0901, 24}}, {}});
    // The list takes effect only with the next reading, so the first ping below can be admitted
    // only if it causes one.
    interfaces.afterRefresh = after;
    QCOMPARE(server.ping(kStranger, kOther), QStringList{"ready"});
    QCOMPARE(interfaces.refreshes, 1);
    // Known from now on: no further reading for its senders.
    QCOMPARE(server.ping(kStranger, kOther), QStringList{"ready"});
    QCOMPARE(interfaces.refreshes, 1);
    // An admitted LAN sender never reads; a dropped one tries.
    QCOMPARE(server.ping(kLanClient, kLan), QStringList{"ready"});
    QCOMPARE(interfaces.refreshes, 1);
    // The stranger's network is attached by now, but to veth1. Arriving on lan0 it is still
    // dropped, because the network has to belong to the interface the datagram came in on.
    QCOMPARE(server.ping(kStranger, kLan), QStringList{});
    QCOMPARE(interfaces.refreshes, 2);
}

void AdmissionGateTest::dropsAreReportedAtMostOnceAMinute() {
    Server server;
    FakeTimeService& time = server.fake.time;
    // The first drop is reported at once and starts the minute in which further ones are only
    // counted.
    server.ping(kStranger, kLan);
    QCOMPARE(server.reports,
             QStringList{"kestro: 1 datagrams not admitted and dropped, the last from "
                         "172.31.9.9 on lan0"});
    time.advance(1000);
    server.ping(QStringLiteral("172.31.9.10"), kLan);
    time.advance(1000);
    server.ping(QStringLiteral("172.31.9.11"), kOther);
    QCOMPARE(server.reports.size(), 1);
    // A minute after the first line, one line for both, naming the last of them.
    time.advance(57'999);
    QCOMPARE(server.reports.size(), 1);
    time.advance(1);
    QCOMPARE(server.reports.size(), 2);
    // The count starts again after each line, so it says 2 and not 3. Interface 7 is not listed
    // and has no name, so its number is shown.
    QCOMPARE(server.reports.at(1),
             QStringLiteral("kestro: 2 datagrams not admitted and dropped, the last from "
                            "172.31.9.11 on #7"));
    // Quiet: no line. A drop after a quiet minute is reported at once.
    time.advance(120'000);
    QCOMPARE(server.reports.size(), 2);
    server.ping(kStranger, kLan);
    QCOMPARE(server.reports.size(), 3);
    // The total runs on across the reports: 1, then 2, then 1.
    QCOMPARE(server.program->admission.dropped(), 4U);
    // Admitted datagrams are neither counted nor reported.
    server.ping(kLanClient, kLan);
    QCOMPARE(server.program->admission.dropped(), 4U);
}

void AdmissionGateTest::reportEscapesTheSender() {
    Server server;
    // Listed without any network, so the sender is dropped, while its interface does have a name
    // to put in the report.
    server.fake.interfaces.interfaces.push_back({kOther, QStringLiteral("ev\nil"), false, {}, {}});
    server.ping(QStringLiteral("2001:db8:9::1%ev\nil"), kOther);
    // Both line breaks come out as a backslash and an n; written as they are, they would split the
    // report into several lines.
    QCOMPARE(server.reports,
             QStringList{"kestro: 1 datagrams not admitted and dropped, the last from "
                         "2001:db8:9::1%ev\\nil on ev\\nil"});
}

void AdmissionGateTest::repliesLeaveFromTheAddressTheRequestReached() {
    Server server;
    // The two requests reach different addresses of the server, so a single reply address kept for
    // all clients would fail the loop below.
    server.fake.network.deliverVia("connect:Office", kLanClient, kLanAddress, kLan);
    server.fake.network.deliverVia("ping", QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.7"),
                                   kLoopback, 10);
    server.fake.time.runUntilIdle(120'000);
    const auto& sent = server.fake.network.sent;
    // Guards the loop, which would pass without checking anything if nothing had been sent. The
    // states of the dial go out long after the request was handled and must still leave from its
    // address.
    QVERIFY(sent.size() > 3);
    for (const FakeNetwork::Sent& s : sent) {
        QCOMPARE(s.from, s.to == kLanClient ? kLanAddress : QStringLiteral("127.0.0.7"));
    }
    QCOMPARE(server.fake.network.sentTo(QStringLiteral("127.0.0.3")), QStringList{"ready"});
    QCOMPARE(server.fake.network.sentTo(kLanClient).last(), QStringLiteral("status:8192"));
}

void AdmissionGateTest::watchNoticesLeaveFromTheSubscriptionsAddress() {
    Server server;
    FakeNetwork& network = server.fake.network;
    // A watch needs a token, and the reply to this request carries it.
    network.deliverVia("verify:", kLanClient, kLanAddress, kLan);
    server.fake.time.advance(100);
    const QByteArray token = network.sent.back().data.mid(7);  // after "cookie:"
    network.deliverVia("bearer:" + token + ":watch", kLanClient, kLanAddress, kLan);
    server.fake.time.advance(100);
    // A renewal that reached another address of the server moves the notices there.
    network.deliverVia("bearer:" + token + ":watch", kLanClient, QStringLiteral("10.0.0.2"), kLan);
    server.fake.time.advance(100);
    // Dialed directly on the simulated service, not by a request, so what the watcher hears of it
    // can only be the notices.
    server.fake.simulation().dial("Office");
    server.fake.time.advance(3000);
    const auto& sent = network.sent;
    // The cookie and the answer to the first watch, the answer to the renewal, then each state
    // of the dial.
    QVERIFY(sent.size() > 4);
    QCOMPARE(sent[0].from, kLanAddress);
    QCOMPARE(sent[1].from, kLanAddress);
    // Starts at the answer to the renewal, which already leaves from the new address.
    for (std::size_t i = 2; i < sent.size(); ++i)
        QCOMPARE(sent[i].from, QStringLiteral("10.0.0.2"));
    QCOMPARE(QString::fromLatin1(sent.back().data), QStringLiteral("uplink:8192:Office"));
}

void AdmissionGateTest::clientHasNoGate() {
    FakeRuntime fake;
    WiredClient program(fake.runtime());
    // The server's address is one that the gate of a server would drop, and the ping comes in on
    // an interface the host does not list.
    program.serverIp = kStranger;
    program.statusWindow();
    fake.network.bound = true;
    // A client hears its server wherever it is; the interfaces are not even looked at.
    fake.network.deliverVia("ping", kStranger, QString(), kOther);
    fake.time.advance(0);
    QCOMPARE(fake.network.sentTexts(), QStringList{"ready"});
    // Not even a lookup: the client does not judge by arrival at all, instead of judging and then
    // admitting.
    QCOMPARE(fake.interfaces.lookups, 0);
}

KESTRO_TEST_MAIN(AdmissionGateTest)
#include "test_admission_gate.moc"

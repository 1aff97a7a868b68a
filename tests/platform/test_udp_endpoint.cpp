/*
 * Sends real datagrams between endpoints on loopback addresses that stand for separate hosts
 * sharing one port. An endpoint binds at its first send attempt, even a failing one, so tests open
 * a receiver that way before anything is sent to it. Arrivals are handed on by the event loop,
 * which the QTRY macros and waitMs() run; nothing is received between plain statements. The later
 * tests cover reply addressing, closing inside a handler and handlers that wait.
 */
#include "core/wait.h"
#include "fakes/test_main.h"
#include "platform/real_datagram_endpoint.h"
#include "platform/real_time_service.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QObject>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <net/if.h>
#include <unistd.h>

#include <vector>

using namespace kestro;

namespace {

constexpr int kArrivalTimeoutMs = 5000;

const QString kAddressA = QStringLiteral("127.0.0.2");
const QString kAddressB = QStringLiteral("127.0.0.3");
const QString kAddressC = QStringLiteral("127.0.0.4");

// A UDP port that is free on the loopback addresses at the moment of the call.
quint16 freePort() {
    // Port 0 lets the host choose. Binding the wildcard address without sharing means that the
    // port is free on all three loopback addresses, and the probe's end releases it. The result 0
    // reports failure.
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}

EndpointConfig configFor(const QString& address, quint16 port) {
    return EndpointConfig{port, {QHostAddress(address)}};
}

// Collects what an endpoint hands to its arrival handler.
struct Inbox {
    // The handler keeps a pointer to this object, so an Inbox must stay in place, neither copied
    // nor moved, while its endpoint can deliver.
    explicit Inbox(RealDatagramEndpoint& endpoint) {
        endpoint.setArrivalHandler(
            [this](const Datagram& datagram) { received.push_back(datagram); });
    }
    std::vector<Datagram> received;
};

// Opens `endpoint` for receiving the way a server does: a first send attempt with an empty
// RemoteHost, which fails but binds the local port.
bool openByFailedSend(RealDatagramEndpoint& endpoint) {
    endpoint.setRemoteHost(QString());
    return endpoint.send("ping") == SocketError::HostNotFound;
}

}  // namespace

class UdpEndpointTest : public QObject {
    Q_OBJECT
  private slots:
    void init();

    void datagramArrivesWithExactBytesAndSender_data();
    void datagramArrivesWithExactBytesAndSender();
    void receivesOnlyFromTheFirstSendAttemptOn_data();
    void receivesOnlyFromTheFirstSendAttemptOn();
    void secondEndpointOnTheSamePortGetsAddressInUse();
    void privilegedPortGivesAccessDenied();
    void replyGoesToTheSendersAddressAtTheConfiguredPort();
    void sendToRejectsWhatIsNotAnAddress();
    void replyLeavesFromTheGivenLocalAddress();
    void nothingIsDeliveredAfterClose();
    void waitingHandlerSeesNextDatagramNestedInside_data();
    void waitingHandlerSeesNextDatagramNestedInside();

  private:
    quint16 port_ = 0;
};

void UdpEndpointTest::init() {
    // Runs before each test row, so each one gets a port of its own choosing and stray datagrams
    // of an earlier row are unlikely to reach it.
    port_ = freePort();
    QVERIFY(port_ != 0);
}

void UdpEndpointTest::datagramArrivesWithExactBytesAndSender_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("plain text") << QByteArray("connect:Office");
    // The length is explicit because the literal alone would be cut at the zero byte.
    QTest::newRow("zero byte and high bytes") << QByteArray("status:\0\x80\xe4\xff end", 14);
    // Larger than a usual Ethernet frame of 1500 bytes, so a receive buffer of that size would
    // truncate it.
    QTest::newRow("large") << QByteArray(8000, 'x');
}

void UdpEndpointTest::datagramArrivesWithExactBytesAndSender() {
    QFETCH(QByteArray, payload);
    RealDatagramEndpoint a(configFor(kAddressA, port_));
    RealDatagramEndpoint b(configFor(kAddressB, port_));
    Inbox inbox(b);
    QVERIFY(openByFailedSend(b));

    // Only the address is set: the datagram goes to the port from a's own configuration, which is
    // why both ends share port_.
    a.setRemoteHost(kAddressB);
    QCOMPARE(a.send(payload), SocketError::None);

    QTRY_COMPARE_WITH_TIMEOUT(inbox.received.size(), size_t(1), kArrivalTimeoutMs);
    QCOMPARE(inbox.received[0].data, payload);
    // This send was a's first, so it also bound a to its configured address, which is the sender
    // seen here.
    QCOMPARE(inbox.received[0].senderIp, kAddressA);
    // Where it arrived: the address it was sent to, on the loopback interface.
    QCOMPARE(inbox.received[0].localIp, kAddressB);
    QCOMPARE(inbox.received[0].interfaceIndex, static_cast<int>(if_nametoindex("lo")));
}

void UdpEndpointTest::receivesOnlyFromTheFirstSendAttemptOn_data() {
    QTest::addColumn<QString>("remoteHost");
    QTest::addColumn<int>("firstSendResult");
    // Nobody listens at this address, but UDP reports no error for that on the first send.
    QTest::newRow("first send succeeds") << kAddressC << SocketError::None;
    QTest::newRow("RemoteHost empty") << QString() << SocketError::HostNotFound;
    QTest::newRow("RemoteHost not an address") << "server.invalid" << SocketError::HostNotFound;
}

void UdpEndpointTest::receivesOnlyFromTheFirstSendAttemptOn() {
    QFETCH(QString, remoteHost);
    QFETCH(int, firstSendResult);
    RealDatagramEndpoint a(configFor(kAddressA, port_));
    RealDatagramEndpoint b(configFor(kAddressB, port_));
    Inbox inbox(b);
    a.setRemoteHost(kAddressB);

    // Before its first send attempt the endpoint does not listen at all: "early" is lost, and
    // "one" is the first datagram it hands on.
    QCOMPARE(a.send("early"), SocketError::None);

    b.setRemoteHost(remoteHost);
    // Whatever this attempt returns, it must have bound b's port, or "one" would be lost as well.
    QCOMPARE(b.send("ping"), firstSendResult);
    QCOMPARE(a.send("one"), SocketError::None);
    QCOMPARE(a.send("two"), SocketError::None);
    // The event loop first runs here. Had "early" been kept anywhere, it would be the first entry.
    QTRY_COMPARE_WITH_TIMEOUT(inbox.received.size(), size_t(2), kArrivalTimeoutMs);
    QCOMPARE(inbox.received[0].data, QByteArray("one"));
    QCOMPARE(inbox.received[1].data, QByteArray("two"));
}

void UdpEndpointTest::secondEndpointOnTheSamePortGetsAddressInUse() {
    RealDatagramEndpoint first(configFor(kAddressA, port_));
    QVERIFY(openByFailedSend(first));

    RealDatagramEndpoint second(configFor(kAddressA, port_));
    Inbox inbox(second);
    // The destination is valid, so the error below can only come from binding the local port.
    second.setRemoteHost(kAddressB);
    QCOMPARE(second.send("ping"), SocketError::AddressInUse);

    // The copy that holds the port keeps it: datagrams to it still reach the first endpoint only.
    Inbox firstInbox(first);
    RealDatagramEndpoint sender(configFor(kAddressB, port_));
    sender.setRemoteHost(kAddressA);
    // The sender uses another address, so its own bind does not clash although the port is the
    // same.
    QCOMPARE(sender.send("hello"), SocketError::None);
    QTRY_COMPARE_WITH_TIMEOUT(firstInbox.received.size(), size_t(1), kArrivalTimeoutMs);
    QVERIFY(inbox.received.empty());
}

void UdpEndpointTest::privilegedPortGivesAccessDenied() {
    // Root may bind any port, so the refusal cannot be provoked.
    if (geteuid() == 0)
        QSKIP("running as root: privileged ports can be bound");
    // The kernel setting names the lowest port open to ordinary users. The test needs port 1 to
    // lie below it: with the usual 1024 the bind is refused, with 1 or 0 it is not. If the file
    // cannot be opened, the test goes on.
    QFile unprivilegedStart(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    if (unprivilegedStart.open(QIODevice::ReadOnly) &&
        unprivilegedStart.readAll().trimmed().toInt() <= 1)
        QSKIP("this system lets every user bind low ports");

    RealDatagramEndpoint endpoint(configFor(kAddressA, 1));
    endpoint.setRemoteHost(kAddressB);
    QCOMPARE(endpoint.send("ping"), SocketError::AccessDenied);
}

void UdpEndpointTest::replyGoesToTheSendersAddressAtTheConfiguredPort() {
    // The request leaves from another port than the configured one; the reply must still go to
    // the configured port at the sender's address, whatever RemoteHost says.
    RealDatagramEndpoint server(configFor(kAddressB, port_));
    // No socket in this test has this address, so a reply sent to RemoteHost would not reach the
    // listener.
    server.setRemoteHost(QStringLiteral("127.0.0.9"));
    int replyResult = -1;
    server.setArrivalHandler([&](const Datagram& request) {
        replyResult = server.sendTo(request.senderIp, "ready", QString());
    });
    // Sent only to bind the server's port before the request arrives.
    QCOMPARE(server.send("ping"), SocketError::None);

    // Two sockets share the sender's address: one at the configured port, where the reply belongs,
    // and one at a port chosen by the host, from which the request leaves.
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress(kAddressC), port_));
    QUdpSocket requester;
    QVERIFY(requester.bind(QHostAddress(kAddressC), 0));
    QVERIFY(requester.localPort() != port_);
    QCOMPARE(requester.writeDatagram("ping", QHostAddress(kAddressB), port_), qint64(4));

    // Waiting here also runs the event loop that hands the request to the server's handler.
    QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingDatagrams(), kArrivalTimeoutMs);
    QCOMPARE(replyResult, SocketError::None);
    const QNetworkDatagram reply = listener.receiveDatagram();
    QCOMPARE(reply.data(), QByteArray("ready"));
    QCOMPARE(reply.senderAddress(), QHostAddress(kAddressB));
    QCOMPARE(reply.senderPort(), int(port_));
    // A reply to the request's source port would have landed here.
    QVERIFY(!requester.hasPendingDatagrams());
}

void UdpEndpointTest::replyLeavesFromTheGivenLocalAddress() {
    RealDatagramEndpoint a(configFor(kAddressA, port_));
    RealDatagramEndpoint b(configFor(kAddressB, port_));
    Inbox inboxA(a);
    Inbox inboxB(b);
    QVERIFY(openByFailedSend(a));
    QVERIFY(openByFailedSend(b));
    // The source named in the reply wins over the host's choice, here the bound address.
    QCOMPARE(b.sendTo(kAddressA, "one", kAddressC), SocketError::None);
    QCOMPARE(b.sendTo(kAddressA, "two", kAddressC), SocketError::None);  // the cached form
    // An empty source gives the choice back to the host, which takes the bound address; the source
    // named in the calls before must not stick.
    QCOMPARE(b.sendTo(kAddressA, "three", QString()), SocketError::None);
    QTRY_COMPARE_WITH_TIMEOUT(inboxA.received.size(), size_t(3), kArrivalTimeoutMs);
    QCOMPARE(inboxA.received[0].senderIp, kAddressC);
    QCOMPARE(inboxA.received[1].senderIp, kAddressC);
    QCOMPARE(inboxA.received[2].senderIp, kAddressB);
    // A bad source has its own error, distinct from the HostNotFound of a bad destination.
    QCOMPARE(b.sendTo(kAddressA, "x", QStringLiteral("not an address")),
             SocketError::AddressNotAvailable);
}

void UdpEndpointTest::sendToRejectsWhatIsNotAnAddress() {
    RealDatagramEndpoint endpoint(configFor(kAddressA, port_));
    // Opened first, so the errors below stem from the destination and not from a missing socket.
    QVERIFY(openByFailedSend(endpoint));
    QCOMPARE(endpoint.sendTo(QString(), "x", QString()), SocketError::HostNotFound);
    QCOMPARE(endpoint.sendTo(QStringLiteral("server.invalid"), "x", QString()),
             SocketError::HostNotFound);
}

void UdpEndpointTest::nothingIsDeliveredAfterClose() {
    RealDatagramEndpoint a(configFor(kAddressA, port_));
    RealDatagramEndpoint b(configFor(kAddressB, port_));
    std::vector<QByteArray> handled;
    // The first handler closes the endpoint while the second datagram is already waiting.
    b.setArrivalHandler([&](const Datagram& datagram) {
        handled.push_back(datagram.data);
        // Closes the endpoint from inside its own delivery, so the code that called the handler
        // must cope with a closed socket when it returns.
        b.close();
    });
    QVERIFY(openByFailedSend(b));
    a.setRemoteHost(kAddressB);
    QCOMPARE(a.send("first"), SocketError::None);
    QCOMPARE(a.send("waiting"), SocketError::None);
    // Runs the loop only until the first datagram is handled, so a wrongly delivered second one
    // might not show yet; the marker below settles that.
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), size_t(1), kArrivalTimeoutMs);

    QCOMPARE(a.send("after close"), SocketError::None);
    // A datagram to a third endpoint, sent after all of them, is handed on only by a later
    // event pass than the one that would have handed on what was waiting at b.
    RealDatagramEndpoint c(configFor(kAddressC, port_));
    Inbox marker(c);
    QVERIFY(openByFailedSend(c));
    QCOMPARE(a.sendTo(kAddressC, "marker", QString()), SocketError::None);
    QTRY_COMPARE_WITH_TIMEOUT(marker.received.size(), size_t(1), kArrivalTimeoutMs);
    QCOMPARE(handled, std::vector<QByteArray>{"first"});

    b.setRemoteHost(kAddressA);
    // With a valid destination set, the error can only mean the closed state: a send opens a new
    // endpoint but does not reopen a closed one.
    QCOMPARE(b.send("x"), SocketError::NotASocket);
    QCOMPARE(b.sendTo(kAddressA, "x", QString()), SocketError::NotASocket);
}

void UdpEndpointTest::waitingHandlerSeesNextDatagramNestedInside_data() {
    QTest::addColumn<bool>("secondSentDuringWait");
    QTest::newRow("second already waiting") << false;
    QTest::newRow("second sent during the wait") << true;
}

void UdpEndpointTest::waitingHandlerSeesNextDatagramNestedInside() {
    QFETCH(bool, secondSentDuringWait);
    RealTimeService time;
    RealDatagramEndpoint a(configFor(kAddressA, port_));
    RealDatagramEndpoint b(configFor(kAddressB, port_));
    QVERIFY(openByFailedSend(b));
    a.setRemoteHost(kAddressB);

    // Counts the handler calls in progress: 2 means that the second call runs inside the first.
    int depth = 0;
    QStringList trace;
    b.setArrivalHandler([&](const Datagram& datagram) {
        ++depth;
        trace << QStringLiteral("enter %1 at depth %2").arg(datagram.data).arg(depth);
        if (datagram.data == "first") {
            if (secondSentDuringWait)
                QTimer::singleShot(50, [&] { a.send("second"); });
            // Runs the event loop while the handler is still active. Its 300 ms leave ample room
            // for the send after 50 ms.
            waitMs(time, 300);
        }
        // After a nested dispatch the handler still holds its own datagram.
        trace << QStringLiteral("leave %1 from %2").arg(datagram.data, datagram.senderIp);
        --depth;
    });

    // The loop is not running yet, so in the first row both datagrams wait in the socket before
    // any handler starts.
    QCOMPARE(a.send("first"), SocketError::None);
    if (!secondSentDuringWait)
        QCOMPARE(a.send("second"), SocketError::None);

    // Each datagram adds two lines, and the outer handler writes the fourth, so at this size both
    // calls have finished their tracing.
    QTRY_COMPARE_WITH_TIMEOUT(trace.size(), 4, kArrivalTimeoutMs);
    // Nesting shows in the order: "second" enters and leaves before "first" leaves. Had delivery
    // been held back until the handler returned, "leave first" would come second and both depths
    // would be 1.
    const QStringList expected{
        QStringLiteral("enter first at depth 1"),
        QStringLiteral("enter second at depth 2"),
        QStringLiteral("leave second from 127.0.0.2"),
        QStringLiteral("leave first from 127.0.0.2"),
    };
    QCOMPARE(trace, expected);
}

KESTRO_TEST_MAIN(UdpEndpointTest)
#include "test_udp_endpoint.moc"

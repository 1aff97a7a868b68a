// The keyed endpoint on loopback: a real DTLS server and client, with the session clock on the
// fake time service so that idle and silence are reached without waiting for them.
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"
#include "secure/real_dtls_endpoint.h"

#include <QObject>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <vector>

using namespace kestro;
using namespace kestro::testing;

namespace {

constexpr int kArrivalTimeoutMs = 5000;
const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kClientIp = QStringLiteral("127.0.0.3");
const QString kOtherClientIp = QStringLiteral("127.0.0.4");

quint16 freePort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}

PresharedKey testKey(const char* identity = "gw1") {
    return PresharedKey{identity, QByteArray(kKeyBytes, '\x5a')};
}

DtlsEndpointConfig configFor(const QString& address, quint16 port, bool server,
                             std::vector<PresharedKey> keys) {
    DtlsEndpointConfig config;
    config.endpoint = EndpointConfig{port, {QHostAddress(address)}};
    config.server = server;
    config.keys = std::move(keys);
    return config;
}

// A server and a client endpoint on one port, each with what it received and the server's
// events.
struct Pair {
    explicit Pair(std::vector<PresharedKey> clientKeys = {testKey()})
        : port(freePort()),
          server(configFor(kServerIp, port, true, {testKey()}), time),
          client(configFor(kClientIp, port, false, std::move(clientKeys)), time) {
        server.setArrivalHandler([this](const Datagram& d) { atServer.push_back(d); });
        client.setArrivalHandler([this](const Datagram& d) { atClient.push_back(d); });
        server.onEvent = [this](const SecureChannelEvent& e) { events.push_back(e); };
        server.setRemoteHost(QString());
        server.send("ping");  // binds, as the server's start does
        client.setRemoteHost(kServerIp);
    }
    bool clientHears(const QByteArray& text) {
        return QTest::qWaitFor([&] { return !atClient.empty() && atClient.back().data == text; },
                               kArrivalTimeoutMs);
    }
    bool serverHears(const QByteArray& text) {
        return QTest::qWaitFor([&] { return !atServer.empty() && atServer.back().data == text; },
                               kArrivalTimeoutMs);
    }

    FakeTimeService time;
    quint16 port;
    RealDtlsEndpoint server;
    RealDtlsEndpoint client;
    std::vector<Datagram> atServer;
    std::vector<Datagram> atClient;
    std::vector<SecureChannelEvent> events;
};

}  // namespace

class DtlsEndpointTest : public QObject {
    Q_OBJECT
  private slots:
    void exchangesMessagesBothWays();
    void unknownIdentityFailsTheHandshake();
    void idleSessionEndsAndTheClientOpensAnother();
    void silentServerMakesTheClientOpenANewSession();
};

void DtlsEndpointTest::exchangesMessagesBothWays() {
    Pair pair;
    // Sent before the handshake: it waits for it.
    QCOMPARE(pair.client.send("ping"), SocketError::None);
    QCOMPARE(pair.client.sessionState(), SessionState::Opening);
    QVERIFY(pair.serverHears("ping"));
    QCOMPARE(pair.client.sessionState(), SessionState::Open);
    const Datagram& arrived = pair.atServer.back();
    QCOMPARE(arrived.senderIp, kClientIp);
    QCOMPARE(arrived.localIp, kServerIp);
    QCOMPARE(pair.server.sendTo(kClientIp, "ready", arrived.localIp), SocketError::None);
    QVERIFY(pair.clientHears("ready"));
    QCOMPARE(pair.atClient.back().senderIp, kServerIp);
    // No session with an address: nothing is sent there.
    QCOMPARE(pair.server.sendTo(QStringLiteral("127.0.0.9"), "ready", {}),
             SocketError::HostNotFound);
    QCOMPARE(pair.server.sessionCount(), 1);
    QVERIFY(pair.events.empty());
}

void DtlsEndpointTest::unknownIdentityFailsTheHandshake() {
    Pair pair({testKey("stranger")});
    pair.client.send("ping");
    QVERIFY(QTest::qWaitFor([&] { return pair.client.sessionState() == SessionState::Failed; },
                            kArrivalTimeoutMs));
    QVERIFY(!pair.client.sessionProblem().isEmpty());
    QVERIFY(pair.atServer.empty());
    QVERIFY(QTest::qWaitFor([&] { return !pair.events.empty(); }, kArrivalTimeoutMs));
    QCOMPARE(pair.events.front().kind, SecureChannelEvent::Kind::HandshakeFailed);
    QCOMPARE(pair.events.front().peerIp, kClientIp);
    QCOMPARE(pair.server.sessionCount(), 0);
}

void DtlsEndpointTest::idleSessionEndsAndTheClientOpensAnother() {
    Pair pair;
    pair.client.send("ping");
    QVERIFY(pair.serverHears("ping"));
    pair.time.advance(qint64{10} *
                      60'000);  // the sweep finds the session idle and tells the client
    QCOMPARE(pair.server.sessionCount(), 0);
    // The client takes the close_notify: its session is over.
    QVERIFY(QTest::qWaitFor([&] { return pair.client.sessionState() != SessionState::Open; },
                            kArrivalTimeoutMs));
    QCOMPARE(pair.server.sendTo(kClientIp, "ready", {}), SocketError::HostNotFound);
    pair.client.send("watch");
    QVERIFY(pair.serverHears("watch"));
    QCOMPARE(pair.server.sessionCount(), 1);
}

void DtlsEndpointTest::silentServerMakesTheClientOpenANewSession() {
    Pair pair;
    pair.client.send("ping");
    QVERIFY(pair.serverHears("ping"));
    // The server is started again: it knows nothing of the session, and says nothing.
    pair.server.close();
    RealDtlsEndpoint restarted(configFor(kServerIp, pair.port, true, {testKey()}), pair.time);
    std::vector<Datagram> atRestarted;
    restarted.setArrivalHandler([&](const Datagram& d) { atRestarted.push_back(d); });
    restarted.setRemoteHost(QString());
    restarted.send("ping");
    pair.client.send("watch");  // lost: a record of a session the server does not know
    // A second client's message, sent after the lost one, reaches the server's socket after
    // it: once it has arrived, the lost record has been read and dropped.
    RealDtlsEndpoint second(configFor(kOtherClientIp, pair.port, false, {testKey()}), pair.time);
    second.setRemoteHost(kServerIp);
    second.send("marker");
    QVERIFY(QTest::qWaitFor([&] { return !atRestarted.empty(); }, kArrivalTimeoutMs));
    QCOMPARE(atRestarted.size(), 1u);
    QCOMPARE(atRestarted.back().data, QByteArray("marker"));
    atRestarted.clear();
    pair.time.advance(10'000);
    pair.client.send("watch");
    QVERIFY(QTest::qWaitFor([&] { return !atRestarted.empty(); }, kArrivalTimeoutMs));
    QCOMPARE(atRestarted.back().data, QByteArray("watch"));
}

KESTRO_TEST_MAIN(DtlsEndpointTest)
#include "test_dtls_endpoint.moc"

// The keyed endpoint on loopback: a real DTLS server and client, with the session clock on the
// fake time service so that idle and silence are reached without waiting for them.
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"
#include "platform/address_text.h"
#include "secure/real_dtls_endpoint.h"

#include <QDtls>
#include <QObject>
#include <QSslPreSharedKeyAuthenticator>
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

DtlsEndpointConfig configFor(const QStringList& addresses, quint16 port, bool server,
                             std::vector<PresharedKey> keys) {
    DtlsEndpointConfig config;
    config.endpoint.port = port;
    for (const QString& address : addresses)
        config.endpoint.bindAddresses.emplace_back(address);
    config.server = server;
    config.keys = std::move(keys);
    return config;
}

DtlsEndpointConfig configFor(const QString& address, quint16 port, bool server,
                             std::vector<PresharedKey> keys) {
    return configFor(QStringList{address}, port, server, std::move(keys));
}

// A DTLS client that is none of the program's endpoints, on a port of its own: Qt's QDtls
// with the program's suites and key.
class OutsideClient {
  public:
    OutsideClient(const QString& clientIp, const QString& serverIp, quint16 port)
        : dtls_(QSslSocket::SslClientMode), server_(serverIp) {
        dtls_.setDtlsConfiguration(dtlsConfiguration());
        QObject::connect(&dtls_, &QDtls::pskRequired, [](QSslPreSharedKeyAuthenticator* auth) {
            auth->setIdentity(testKey().identity);
            auth->setPreSharedKey(testKey().key);
        });
        bound_ = socket_.bind(QHostAddress(clientIp), 0) && dtls_.setPeer(server_, port);
    }

    // Runs the handshake; the endpoint, on the same thread, takes its turns meanwhile.
    bool handshake() {
        if (!bound_ || !dtls_.doHandshake(&socket_))
            return false;
        return QTest::qWaitFor(
                   [this] {
                       while (socket_.hasPendingDatagrams())
                           dtls_.doHandshake(&socket_, socket_.receiveDatagram().data());
                       return dtls_.isConnectionEncrypted() ||
                              dtls_.dtlsError() != QDtlsError::NoError;
                   },
                   kArrivalTimeoutMs) &&
               dtls_.isConnectionEncrypted();
    }
    void send(const QByteArray& text) { dtls_.writeDatagramEncrypted(&socket_, text); }
    // The next message of the server's address, decrypted; empty when none came in time.
    QByteArray receive() {
        QByteArray plain;
        // Empty when nothing came in time: the caller compares what came.
        static_cast<void>(QTest::qWaitFor(
            [this, &plain] {
                while (plain.isEmpty() && socket_.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = socket_.receiveDatagram();
                    if (addressText(datagram.senderAddress()) == addressText(server_))
                        plain = dtls_.decryptDatagram(&socket_, datagram.data());
                }
                return !plain.isEmpty();
            },
            kArrivalTimeoutMs));
        return plain;
    }

  private:
    QUdpSocket socket_;
    QDtls dtls_;
    QHostAddress server_;
    bool bound_ = false;
};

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
    void servesBothFamilies_data();
    void servesBothFamilies();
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

void DtlsEndpointTest::servesBothFamilies_data() {
    QTest::addColumn<QStringList>("bound");  // empty: every address of both families
    QTest::addColumn<QString>("serverIp");
    QTest::addColumn<QString>("clientIp");
    const QStringList listed{kServerIp, QStringLiteral("127.0.0.5"), QStringLiteral("::1")};
    // Bound to every address, the server's records leave from the address the host chooses
    // for the client: on loopback, 127.0.0.1.
    QTest::newRow("every address, IPv4")
        << QStringList() << QStringLiteral("127.0.0.1") << kClientIp;
    QTest::newRow("every address, IPv6")
        << QStringList() << QStringLiteral("::1") << QStringLiteral("::1");
    // Answered through the socket of 127.0.0.5: from another, the client would drop it.
    QTest::newRow("second of the addresses listed")
        << listed << QStringLiteral("127.0.0.5") << kClientIp;
    QTest::newRow("IPv6 address listed")
        << listed << QStringLiteral("::1") << QStringLiteral("::1");
}

void DtlsEndpointTest::servesBothFamilies() {
    QFETCH(QStringList, bound);
    QFETCH(QString, serverIp);
    QFETCH(QString, clientIp);
    FakeTimeService time;
    const quint16 port = freePort();
    RealDtlsEndpoint server(configFor(bound, port, true, {testKey()}), time);
    std::vector<Datagram> atServer;
    server.setArrivalHandler([&](const Datagram& d) { atServer.push_back(d); });
    server.setRemoteHost(QString());
    server.send("ping");
    QCOMPARE(server.bindError(), SocketError::None);

    OutsideClient client(clientIp, serverIp, port);
    QVERIFY(client.handshake());
    client.send("ping");
    QVERIFY(QTest::qWaitFor([&] { return !atServer.empty(); }, kArrivalTimeoutMs));
    // An IPv4 client through a socket of both families is named as IPv4.
    QCOMPARE(atServer.back().senderIp, clientIp);
    QCOMPARE(atServer.back().localIp, serverIp);
    QCOMPARE(server.sendTo(clientIp, "ready", atServer.back().localIp), SocketError::None);
    QCOMPARE(client.receive(), QByteArray("ready"));
}

KESTRO_TEST_MAIN(DtlsEndpointTest)
#include "test_dtls_endpoint.moc"

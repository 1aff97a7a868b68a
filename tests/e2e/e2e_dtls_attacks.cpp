// A keyed server's secure port under attack, seen from the wire: replayed, altered and
// misrouted records and junk change nothing and are counted; hellos from forged addresses are
// answered with one small HelloVerifyRequest and leave no state; sessions are bounded without
// letting unfinished handshakes push out established ones; a client started again on the same
// address and port gets a new session at once.
//
// The server reports what it rejects at once the first time and then at most once a minute, so
// each case that is seen in the count has a server of its own.
#include "e2e/harness.h"

#include <QDeadlineTimer>
#include <QDtls>
#include <QNetworkDatagram>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using namespace e2e;

namespace {

const QByteArray kKeyHex = "9d1f0c55a2e84b7726c1d3f0e9ab4c68217e5f03b6d29a84c7e01f5b3d6a9c42";
const QByteArray kIdentity = "gw-attacks";
// Office connects at once, so that a dial shows within the quiet window.
const QByteArray kPhonebook = "Office\t8192@0\n";

// The hang-up dialog counts down about six seconds before it consents.
constexpr int kHangupTimeoutMs = 20000;

// DTLS record layout: type (1), version (2), epoch (2), sequence number (6), length (2).
constexpr qsizetype kRecordHeader = 13;
constexpr char kHandshakeRecord = 22;
constexpr char kApplicationData = 23;
constexpr char kHelloVerifyRequest = 3;

QString reportLine(int handshakesFailed, int recordsRejected, const QString& ip,
                   const QString& why) {
    return QStringLiteral(
               "kestro: %1 secure handshakes failed and %2 records rejected, the last "
               "from %3: %4")
        .arg(handshakesFailed)
        .arg(recordsRejected)
        .arg(ip, why);
}

QString recordRejectedLine(const QString& ip) {
    return reportLine(0, 1, ip, QStringLiteral("record rejected"));
}

// `count` loopback addresses 127.0.BLOCK.1 onwards.
QStringList addressBlock(int block, int count) {
    QStringList addresses;
    for (int i = 1; i <= count; ++i)
        addresses << QStringLiteral("127.0.%1.%2").arg(block).arg(i);
    return addresses;
}

QSslConfiguration pskClientConfiguration() {
    QSslConfiguration conf = QSslConfiguration::defaultDtlsConfiguration();
    conf.setProtocol(QSsl::DtlsV1_2);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    conf.setCiphers({QSslCipher(QStringLiteral("ECDHE-PSK-CHACHA20-POLY1305"))});
    return conf;
}

// A keyed server of its own: its plain port served (startServer's peer answers there) and its
// secure port free on the server's address and on `secureAddresses`.
struct KeyedServer {
    QTemporaryDir dir;
    ServedPeer served;
    quint16 securePort = 0;
    QString ip;

    bool ok() const { return served.ok() && securePort != 0; }
    KestroProcess& process() { return *served.server; }
    QString transcript() const { return served.server ? served.server->transcript() : QString(); }
};

std::unique_ptr<KeyedServer> startKeyedServer(const QString& serverIp, const QString& plainPeerIp,
                                              const QStringList& secureAddresses) {
    auto keyed = std::make_unique<KeyedServer>();
    keyed->ip = serverIp;
    const QString keyFile = keyed->dir.filePath(QStringLiteral("gw.key"));
    if (!writeKeyFile(keyFile, kIdentity, kKeyHex)) {
        keyed->served.error = QStringLiteral("no key file");
        return keyed;
    }
    keyed->securePort = freePort(QStringList{serverIp} + secureAddresses);
    keyed->served = startServer(serverIp, plainPeerIp, [&](KestroProcess& server) {
        server.setPhonebook(kPhonebook);
        server.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"), keyFile);
        server.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"),
                              QString::number(keyed->securePort));
    });
    return keyed;
}

// A keyed client like SecurePeer whose records can also be held back: seal() gives the next
// record as it would go on the wire without sending it, so that a record the server has never
// seen can be altered, misrouted, or sent as it is to show that it was good.
class SealingPeer {
  public:
    SealingPeer(const QString& address, quint16 port) : address_(address) {
        bound_ = relay_.bind(QHostAddress(address), port, QUdpSocket::DontShareAddress) &&
                 dtlsSocket_.bind(QHostAddress(address), 0);
        dtls_.setDtlsConfiguration(pskClientConfiguration());
        dtls_.setPeer(QHostAddress(address), port);
        QObject::connect(&dtls_, &QDtls::pskRequired, [](QSslPreSharedKeyAuthenticator* auth) {
            auth->setIdentity(kIdentity);
            auth->setPreSharedKey(QByteArray::fromHex(kKeyHex));
        });
        QObject::connect(&dtls_, &QDtls::handshakeTimeout,
                         [this] { dtls_.handleTimeout(&dtlsSocket_); });
    }

    bool isBound() const { return bound_; }

    bool handshake(const QString& serverIp, quint16 serverPort) {
        server_ = QHostAddress(serverIp);
        serverPort_ = serverPort;
        if (!dtls_.doHandshake(&dtlsSocket_))
            return false;
        const QDeadlineTimer deadline(kDefaultTimeoutMs);
        while (!dtls_.isConnectionEncrypted() && dtls_.dtlsError() == QDtlsError::NoError &&
               !deadline.hasExpired()) {
            QTest::qWait(2);
            pump(nullptr);
        }
        return dtls_.isConnectionEncrypted();
    }

    // The next record of the session, with `text` in it, not sent.
    QByteArray seal(const QString& text) {
        dtls_.writeDatagramEncrypted(&dtlsSocket_, text.toLatin1());
        QByteArray held;
        const QDeadlineTimer deadline(kDefaultTimeoutMs);
        while (held.isEmpty() && !deadline.hasExpired()) {
            QTest::qWait(1);
            pump(&held);
        }
        return held;
    }

    void sendRaw(const QByteArray& bytes) { relay_.writeDatagram(bytes, server_, serverPort_); }

    // True when the next message is exactly `text`.
    bool expect(const QString& text, int timeoutMs = kDefaultTimeoutMs) {
        return waitForMessage(timeoutMs) == std::optional<QString>(text);
    }

    std::optional<QString> waitForMessage(int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            pump(nullptr);
            if (!received_.isEmpty())
                return received_.takeFirst();
            if (deadline.hasExpired())
                return std::nullopt;
            QTest::qWait(2);
        }
    }

  private:
    // Carries datagrams across the relay; the first one from the client goes into `held`
    // instead of to the server when `held` is given.
    void pump(QByteArray* held) {
        while (relay_.hasPendingDatagrams()) {
            const QNetworkDatagram d = relay_.receiveDatagram();
            if (d.senderAddress() == relay_.localAddress() &&
                d.senderPort() == dtlsSocket_.localPort()) {
                if (held != nullptr && held->isEmpty())
                    *held = d.data();
                else
                    relay_.writeDatagram(d.data(), server_, serverPort_);
            } else if (d.senderAddress() == server_ && d.senderPort() == serverPort_) {
                relay_.writeDatagram(d.data(), relay_.localAddress(), dtlsSocket_.localPort());
            }
        }
        while (dtlsSocket_.hasPendingDatagrams()) {
            const QByteArray bytes = dtlsSocket_.receiveDatagram().data();
            if (!dtls_.isConnectionEncrypted()) {
                dtls_.doHandshake(&dtlsSocket_, bytes);
                continue;
            }
            const QByteArray plain = dtls_.decryptDatagram(&dtlsSocket_, bytes);
            if (!plain.isEmpty())
                received_.append(QString::fromLatin1(plain));
        }
    }

    QString address_;
    QUdpSocket relay_;
    QUdpSocket dtlsSocket_;
    QDtls dtls_{QSslSocket::SslClientMode};
    QHostAddress server_;
    quint16 serverPort_ = 0;
    QStringList received_;
    bool bound_ = false;
};

// A client that sends its ClientHello, answers the HelloVerifyRequest with the cookie, and
// then goes silent: a handshake the server has to keep for a while and that never finishes.
class HalfOpenClient {
  public:
    HalfOpenClient(const QString& address, quint16 port) {
        bound_ = socket_.bind(QHostAddress(address), port, QUdpSocket::DontShareAddress);
        dtls_.setDtlsConfiguration(pskClientConfiguration());
        QObject::connect(&dtls_, &QDtls::pskRequired, [](QSslPreSharedKeyAuthenticator* auth) {
            auth->setIdentity(kIdentity);
            auth->setPreSharedKey(QByteArray::fromHex(kKeyHex));
        });
    }

    bool isBound() const { return bound_; }

    // True once the hello with the cookie has gone out.
    bool start(const QString& serverIp, quint16 serverPort) {
        dtls_.setPeer(QHostAddress(serverIp), serverPort);
        if (!dtls_.doHandshake(&socket_))
            return false;
        if (!socket_.waitForReadyRead(kDefaultTimeoutMs))
            return false;
        return dtls_.doHandshake(&socket_, socket_.receiveDatagram().data());
    }

    // Takes up the handshake again: answers the server's flight, which has waited at the
    // socket, with the client's own.
    void answerServer() {
        while (socket_.hasPendingDatagrams() || socket_.waitForReadyRead(kDefaultTimeoutMs)) {
            dtls_.doHandshake(&socket_, socket_.receiveDatagram().data());
            if (!socket_.hasPendingDatagrams())
                return;
        }
    }

    // Takes up the handshake again and follows it to its end; true when it completed.
    bool finish() {
        const QDeadlineTimer deadline(kDefaultTimeoutMs);
        while (!dtls_.isConnectionEncrypted() && dtls_.dtlsError() == QDtlsError::NoError &&
               socket_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            dtls_.doHandshake(&socket_, socket_.receiveDatagram().data());
        }
        return dtls_.isConnectionEncrypted();
    }

  private:
    QUdpSocket socket_;
    QDtls dtls_{QSslSocket::SslClientMode};
    bool bound_ = false;
};

// One host that starts handshakes as fast as the server answers its cookie exchange, each from
// a fresh port, and leaves every one half-open, until stopped. It runs on a thread of its own
// so that the test's real clients handshake while the flood goes on.
class HelloFlood : public QThread {
  public:
    HelloFlood(const QString& address, const QString& serverIp, quint16 serverPort)
        : address_(address), serverIp_(serverIp), serverPort_(serverPort) {}
    ~HelloFlood() override { stop(); }
    HelloFlood(const HelloFlood&) = delete;
    HelloFlood& operator=(const HelloFlood&) = delete;

    void stop() {
        stopped_ = true;
        wait();
    }
    // Hellos with a valid cookie sent so far.
    int verifiedHellos() const { return verifiedHellos_; }

  protected:
    void run() override {
        while (!stopped_) {
            HalfOpenClient client(address_, 0);
            if (client.isBound() && client.start(serverIp_, serverPort_))
                ++verifiedHellos_;
        }
    }

  private:
    QString address_;
    QString serverIp_;
    quint16 serverPort_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> verifiedHellos_{0};
};

}  // namespace

class DtlsAttacksTest : public QObject {
    Q_OBJECT
  private slots:
    void replayedConnectDialsNothing();
    void alteredRecordIsDropped_data();
    void alteredRecordIsDropped();
    void recordOfAnotherSessionIsDropped();
    void junkAtTheSecurePort_data();
    void junkAtTheSecurePort();
    void helloFromForgedAddressesIsNotAmplified();
    void sessionsAreBounded();
    void handshakesOfOneAddressAreBounded();
    void helloFloodLocksNoClientOut();
    void clientStartedAgainGetsANewSession();
};

void DtlsAttacksTest::replayedConnectDialsNothing() {
    const QString peerIp = QStringLiteral("127.0.15.2");
    const auto keyed =
        startKeyedServer(QStringLiteral("127.0.15.1"), QStringLiteral("127.0.15.3"), {peerIp});
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));
    SecurePeer peer(peerIp, keyed->securePort, kIdentity, kKeyHex);
    QVERIFY(peer.isBound());
    QVERIFY2(peer.handshake(keyed->ip, keyed->securePort), qPrintable(peer.lastError()));

    const qsizetype before = peer.sentOnWire().size();
    peer.send(QStringLiteral("connect:Office"));
    QVERIFY2(peer.expect(QStringLiteral("message:Connecting with 'Office'")),
             qPrintable(peer.lastError() + keyed->transcript()));
    // The states of the dial, up to connected.
    for (std::optional<QString> state; state != QStringLiteral("status:8192");) {
        state = peer.waitForMessage(kDefaultTimeoutMs);
        QVERIFY2(state && state->startsWith(QStringLiteral("status:")),
                 qPrintable(state.value_or(QStringLiteral("nothing")) + keyed->transcript()));
    }
    QCOMPARE(peer.sentOnWire().size(), before + 1);
    const QByteArray connectRecord = peer.sentOnWire().at(before);
    QCOMPARE(connectRecord.at(0), kApplicationData);
    // Connected: the exchange is over.
    QVERIFY2(peer.expectNothingBeforeReady(), qPrintable(peer.lastError()));

    peer.send(QStringLiteral("disconnect"));
    QVERIFY2(peer.expect(QStringLiteral("status:Disconnected"), kHangupTimeoutMs),
             qPrintable(peer.lastError() + keyed->transcript()));

    peer.sendRaw(connectRecord);
    QVERIFY2(keyed->process().waitForErrorLine(recordRejectedLine(peerIp)),
             qPrintable(keyed->transcript()));
    // No dial: the answer to the next request is the first thing that comes back, and there
    // is still no line to hang up. The server answers in order, so a dial would come first.
    peer.send(QStringLiteral("disconnect"));
    QVERIFY2(peer.expect(QStringLiteral("status:No active connection found")),
             qPrintable(peer.lastError()));
    peer.send(QStringLiteral("ping"));
    QVERIFY2(peer.expect(QStringLiteral("ready")), qPrintable(peer.lastError()));
}

void DtlsAttacksTest::alteredRecordIsDropped_data() {
    QTest::addColumn<qsizetype>("offset");  // from the end when negative
    QTest::addColumn<int>("bit");
    QTest::newRow("ciphertext, first byte") << kRecordHeader << 0;
    QTest::newRow("ciphertext, authentication tag") << qsizetype{-1} << 7;
    QTest::newRow("header, version") << qsizetype{2} << 0;
    QTest::newRow("header, epoch") << qsizetype{4} << 0;
    QTest::newRow("header, sequence number") << qsizetype{10} << 0;
    QTest::newRow("header, length") << qsizetype{12} << 0;
    QTest::newRow("header, type") << qsizetype{0} << 0;
}

void DtlsAttacksTest::alteredRecordIsDropped() {
    QFETCH(qsizetype, offset);
    QFETCH(int, bit);
    const QString peerIp = QStringLiteral("127.0.15.12");
    const auto keyed =
        startKeyedServer(QStringLiteral("127.0.15.11"), QStringLiteral("127.0.15.13"), {peerIp});
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));
    SealingPeer peer(peerIp, keyed->securePort);
    QVERIFY(peer.isBound());
    QVERIFY(peer.handshake(keyed->ip, keyed->securePort));

    const QByteArray ping = peer.seal(QStringLiteral("ping"));
    QVERIFY(ping.size() > kRecordHeader);
    QByteArray altered = ping;
    const qsizetype at = offset < 0 ? altered.size() + offset : offset;
    altered[at] = static_cast<char>(altered.at(at) ^ (1 << bit));
    peer.sendRaw(altered);
    QVERIFY2(keyed->process().waitForErrorLine(recordRejectedLine(peerIp)),
             qPrintable(keyed->transcript()));
    // The server answers in order: had it taken the altered ping, "ready" would come first.
    peer.sendRaw(peer.seal(QStringLiteral("disconnect")));
    QVERIFY(peer.expect(QStringLiteral("status:No active connection found")));

    // The record as it was is good, and the session goes on.
    peer.sendRaw(ping);
    QVERIFY(peer.expect(QStringLiteral("ready")));
    peer.sendRaw(peer.seal(QStringLiteral("ping")));
    QVERIFY(peer.expect(QStringLiteral("ready")));
}

void DtlsAttacksTest::recordOfAnotherSessionIsDropped() {
    const QString ipA = QStringLiteral("127.0.15.22");
    const QString ipB = QStringLiteral("127.0.15.23");
    const auto keyed =
        startKeyedServer(QStringLiteral("127.0.15.21"), QStringLiteral("127.0.15.24"), {ipA, ipB});
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));
    SealingPeer a(ipA, keyed->securePort);
    SecurePeer b(ipB, keyed->securePort, kIdentity, kKeyHex);
    QVERIFY(a.isBound() && b.isBound());
    QVERIFY(a.handshake(keyed->ip, keyed->securePort));
    QVERIFY2(b.handshake(keyed->ip, keyed->securePort), qPrintable(b.lastError()));

    // A's record, never seen by the server, arrives from B's address.
    const QByteArray ping = a.seal(QStringLiteral("ping"));
    b.sendRaw(ping);
    QVERIFY2(keyed->process().waitForErrorLine(recordRejectedLine(ipB)),
             qPrintable(keyed->transcript()));
    // Answers come in order: had either session taken the ping, "ready" would come first.
    b.send(QStringLiteral("disconnect"));
    QVERIFY2(b.expect(QStringLiteral("status:No active connection found")),
             qPrintable(b.lastError()));
    a.sendRaw(a.seal(QStringLiteral("disconnect")));
    QVERIFY(a.expect(QStringLiteral("status:No active connection found")));

    // From A's address the same record is served; B's session goes on too.
    a.sendRaw(ping);
    QVERIFY(a.expect(QStringLiteral("ready")));
    b.send(QStringLiteral("ping"));
    QVERIFY2(b.expect(QStringLiteral("ready")), qPrintable(b.lastError()));
}

void DtlsAttacksTest::junkAtTheSecurePort_data() {
    QTest::addColumn<QByteArray>("junk");
    QTest::addColumn<bool>("fromSession");  // sent from the address of an open session
    const QByteArray plainConnect = "connect:Office";
    // A handshake record header with a length far past the datagram's end.
    const QByteArray truncated = QByteArray::fromHex("16fefd000000000000000040ff01");
    QTest::newRow("plain request, stranger") << plainConnect << false;
    QTest::newRow("plain request, from a session") << plainConnect << true;
    QTest::newRow("truncated record, stranger") << truncated << false;
    QTest::newRow("truncated record, from a session") << truncated << true;
    QTest::newRow("one byte, stranger") << QByteArray(1, '\x17') << false;
}

void DtlsAttacksTest::junkAtTheSecurePort() {
    QFETCH(QByteArray, junk);
    QFETCH(bool, fromSession);
    const QString peerIp = QStringLiteral("127.0.15.32");
    const QString strangerIp = QStringLiteral("127.0.15.33");
    const auto keyed = startKeyedServer(QStringLiteral("127.0.15.31"),
                                        QStringLiteral("127.0.15.34"), {peerIp, strangerIp});
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));
    SecurePeer peer(peerIp, keyed->securePort, kIdentity, kKeyHex);
    QVERIFY(peer.isBound());
    QVERIFY2(peer.handshake(keyed->ip, keyed->securePort), qPrintable(peer.lastError()));
    QUdpSocket stranger;
    QVERIFY(stranger.bind(QHostAddress(strangerIp), keyed->securePort));

    if (fromSession)
        peer.sendRaw(junk);
    else
        stranger.writeDatagram(junk, QHostAddress(keyed->ip), keyed->securePort);
    QVERIFY2(
        keyed->process().waitForErrorLine(recordRejectedLine(fromSession ? peerIp : strangerIp)),
        qPrintable(keyed->transcript()));
    // Answers come in order: a dial would show before the answer to the next request, and
    // nothing ever goes to the stranger.
    peer.send(QStringLiteral("disconnect"));
    QVERIFY2(peer.expect(QStringLiteral("status:No active connection found")),
             qPrintable(peer.lastError()));
    QVERIFY(!stranger.hasPendingDatagrams());
}

void DtlsAttacksTest::helloFromForgedAddressesIsNotAmplified() {
    const QString peerIp = QStringLiteral("127.0.15.42");
    const QStringList forged = addressBlock(17, 100);
    const auto keyed = startKeyedServer(
        QStringLiteral("127.0.15.41"), QStringLiteral("127.0.15.43"), QStringList{peerIp} + forged);
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));
    SecurePeer peer(peerIp, keyed->securePort, kIdentity, kKeyHex);
    QVERIFY(peer.isBound());
    QVERIFY2(peer.handshake(keyed->ip, keyed->securePort), qPrintable(peer.lastError()));
    QVERIFY(peer.sentOnWire().size() >= 2);
    // The first hello, and the second one with the cookie made for the peer's address.
    const QByteArray hello = peer.sentOnWire().at(0);
    const QByteArray helloWithCookie = peer.sentOnWire().at(1);
    QCOMPARE(hello.at(0), kHandshakeRecord);
    QCOMPARE(helloWithCookie.at(0), kHandshakeRecord);

    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    for (const QString& address : forged) {
        auto socket = std::make_unique<QUdpSocket>();
        QVERIFY(socket->bind(QHostAddress(address), keyed->securePort));
        sockets.push_back(std::move(socket));
    }
    for (const QByteArray& sent : {hello, helloWithCookie}) {
        for (const auto& socket : sockets)
            socket->writeDatagram(sent, QHostAddress(keyed->ip), keyed->securePort);
        // Served throughout; the server answers in order, so the hellos have had their answers
        // by the time the ping has its own.
        peer.send(QStringLiteral("ping"));
        QVERIFY2(peer.expect(QStringLiteral("ready")), qPrintable(peer.lastError()));
        QVERIFY(QTest::qWaitFor(
            [&sockets] {
                return std::all_of(sockets.begin(), sockets.end(), [](const auto& socket) {
                    return socket->hasPendingDatagrams();
                });
            },
            kDefaultTimeoutMs));
        for (const auto& socket : sockets) {
            const QString from = socket->localAddress().toString();
            QVERIFY2(socket->hasPendingDatagrams(),
                     qPrintable(from + QStringLiteral(" got no answer")));
            const QByteArray answer = socket->receiveDatagram().data();
            QVERIFY2(
                answer.size() > kRecordHeader && answer.at(0) == kHandshakeRecord &&
                    answer.at(kRecordHeader) == kHelloVerifyRequest,
                qPrintable(from + QStringLiteral(" got ") + QString::fromLatin1(answer.toHex())));
            QVERIFY2(answer.size() <= sent.size(),
                     qPrintable(QStringLiteral("%1 bytes for a hello of %2")
                                    .arg(answer.size())
                                    .arg(sent.size())));
            QVERIFY2(!socket->hasPendingDatagrams(),
                     qPrintable(from + QStringLiteral(" got more")));
        }
    }
    // A hello is no failure: nothing is reported, and the peer's session was never pushed out.
    peer.send(QStringLiteral("ping"));
    QVERIFY2(peer.expect(QStringLiteral("ready")), qPrintable(peer.lastError()));
    QVERIFY2(!peer.waitForClosed(0), "the peer's session was ended");
    QVERIFY2(keyed->process().errorLines().isEmpty(), qPrintable(keyed->transcript()));
}

void DtlsAttacksTest::sessionsAreBounded() {
    constexpr int kMaxSessions = 64;
    constexpr int kPeers = 70;
    constexpr int kHalfOpen = 100;
    const QStringList peerIps = addressBlock(18, kPeers);
    const QStringList halfOpenIps = addressBlock(19, kHalfOpen);
    const auto keyed = startKeyedServer(QStringLiteral("127.0.15.51"),
                                        QStringLiteral("127.0.15.52"), peerIps + halfOpenIps);
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));

    std::vector<std::unique_ptr<SecurePeer>> peers;
    for (const QString& ip : peerIps) {
        peers.push_back(std::make_unique<SecurePeer>(ip, keyed->securePort, kIdentity, kKeyHex));
        QVERIFY(peers.back()->isBound());
    }
    const auto peerAt = [&peers](int i) -> SecurePeer& { return *peers[static_cast<size_t>(i)]; };
    const auto served = [](SecurePeer& peer) {
        peer.send(QStringLiteral("ping"));
        return peer.expect(QStringLiteral("ready"));
    };
    for (int i = 0; i < kPeers; ++i) {
        // The first peer keeps talking while the server fills up; it is never the one dropped.
        if (i == kMaxSessions)
            QVERIFY2(served(*peers[0]), qPrintable(peers[0]->lastError()));
        QVERIFY2(peerAt(i).handshake(keyed->ip, keyed->securePort),
                 qPrintable(peerIps[i] + QStringLiteral(": ") + peerAt(i).lastError() +
                            keyed->transcript()));
    }
    // The ones heard from least recently make room, and are told so.
    const int dropped = kPeers - kMaxSessions;
    for (int i = 1; i <= dropped; ++i)
        QVERIFY2(peerAt(i).waitForClosed(),
                 qPrintable(peerIps[i] + QStringLiteral(" was not told")));
    std::vector<int> kept{0};
    for (int i = dropped + 1; i < kPeers; ++i)
        kept.push_back(i);
    QCOMPARE(kept.size(), size_t{kMaxSessions});
    for (int i : kept)
        QVERIFY2(served(peerAt(i)),
                 qPrintable(peerIps[i] + QStringLiteral(": ") + peerAt(i).lastError()));

    // Handshakes that never finish take no established session's place.
    std::vector<std::unique_ptr<HalfOpenClient>> halfOpen;
    for (const QString& ip : halfOpenIps) {
        halfOpen.push_back(std::make_unique<HalfOpenClient>(ip, keyed->securePort));
        QVERIFY(halfOpen.back()->isBound());
        QVERIFY2(halfOpen.back()->start(keyed->ip, keyed->securePort), qPrintable(ip));
    }
    for (int i : kept) {
        QVERIFY2(served(peerAt(i)),
                 qPrintable(peerIps[i] + QStringLiteral(": ") + peerAt(i).lastError()));
        QVERIFY2(!peerAt(i).waitForClosed(0),
                 qPrintable(peerIps[i] + QStringLiteral(" was dropped")));
    }
}

void DtlsAttacksTest::handshakesOfOneAddressAreBounded() {
    // One host holds at most two handshakes in progress: its third verified hello takes the
    // place of its own oldest, never another host's, and completes.
    const QString holderIp = QStringLiteral("127.0.15.72");
    const auto keyed =
        startKeyedServer(QStringLiteral("127.0.15.71"), QStringLiteral("127.0.15.73"), {holderIp});
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));
    std::vector<std::unique_ptr<HalfOpenClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<HalfOpenClient>(holderIp, 0));
        QVERIFY(held.back()->isBound());
        QVERIFY2(held.back()->start(keyed->ip, keyed->securePort), qPrintable(keyed->transcript()));
    }
    QVERIFY2(held.back()->finish(), qPrintable(keyed->transcript()));
    // The oldest was forgotten: its answer is a record of no session the server knows.
    held.front()->answerServer();
    QVERIFY2(keyed->process().waitForErrorLine(recordRejectedLine(holderIp)),
             qPrintable(keyed->transcript()));
}

void DtlsAttacksTest::helloFloodLocksNoClientOut() {
    // A host without the key floods the secure port with cookie-checked hellos. Five clients of
    // other hosts on a slow link (each answers the server's flight only after the flood has
    // sent more hellos than the server keeps handshakes for) still complete their handshakes.
    const QString flooderIp = QStringLiteral("127.0.15.82");
    QStringList clientIps;
    for (int i = 0; i < 5; ++i)
        clientIps << QStringLiteral("127.0.15.%1").arg(84 + i);
    const auto keyed =
        startKeyedServer(QStringLiteral("127.0.15.81"), QStringLiteral("127.0.15.83"),
                         clientIps + QStringList{flooderIp});
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));
    HelloFlood flood(flooderIp, keyed->ip, keyed->securePort);
    flood.start();
    constexpr int kMoreThanTheServerKeeps = 20;
    for (const QString& ip : std::as_const(clientIps)) {
        HalfOpenClient client(ip, 0);
        QVERIFY(client.isBound());
        QVERIFY2(client.start(keyed->ip, keyed->securePort), qPrintable(keyed->transcript()));
        const int mark = flood.verifiedHellos();
        const QDeadlineTimer deadline(kDefaultTimeoutMs);
        while (flood.verifiedHellos() < mark + kMoreThanTheServerKeeps && !deadline.hasExpired())
            QTest::qWait(5);
        QVERIFY2(flood.verifiedHellos() >= mark + kMoreThanTheServerKeeps,
                 qPrintable(keyed->transcript()));
        QVERIFY2(client.finish(), qPrintable(ip + keyed->transcript()));
    }
    flood.stop();
    qInfo().noquote() << QStringLiteral("%1 verified hellos from one host during the handshakes")
                             .arg(flood.verifiedHellos());
}

void DtlsAttacksTest::clientStartedAgainGetsANewSession() {
    const QString peerIp = QStringLiteral("127.0.15.62");
    const QString clientIp = QStringLiteral("127.0.15.63");
    const auto keyed = startKeyedServer(QStringLiteral("127.0.15.61"),
                                        QStringLiteral("127.0.15.64"), {peerIp, clientIp});
    QVERIFY2(keyed->ok(), qPrintable(keyed->served.error));

    // A test client that vanishes without a word, and starts again on the same address and port.
    for (int run = 0; run < 2; ++run) {
        SecurePeer peer(peerIp, keyed->securePort, kIdentity, kKeyHex);
        QVERIFY(peer.isBound());
        QVERIFY2(peer.handshake(keyed->ip, keyed->securePort, 3000),
                 qPrintable(peer.lastError() + keyed->transcript()));
        peer.send(QStringLiteral("ping"));
        QVERIFY2(peer.expect(QStringLiteral("ready")), qPrintable(peer.lastError()));
        // The next message answers the next request: the ping was answered once, and nothing
        // of an earlier session came.
        peer.send(QStringLiteral("disconnect"));
        QVERIFY2(peer.expect(QStringLiteral("status:No active connection found")),
                 qPrintable(peer.lastError() + keyed->transcript()));
    }

    // The real client binds the secure port on its address: each run is a new session there.
    for (int run = 0; run < 2; ++run) {
        KestroProcess client(keyed->served.port);
        client.setBindAddress(clientIp);
        client.setAutoClose(true);
        client.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"),
                              keyed->dir.filePath(QStringLiteral("gw.key")));
        client.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"),
                              QString::number(keyed->securePort));
        QVERIFY(client.start({QStringLiteral("/disconnect"), QStringLiteral("/") + keyed->ip}));
        QVERIFY2(client.waitForLine(QStringLiteral("lower: No active connection found")),
                 qPrintable(client.transcript() + keyed->transcript()));
        QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
        QCOMPARE(client.exitCode(), 2);
    }
    // A client started again is no failure.
    QVERIFY2(keyed->process().errorLines().isEmpty(), qPrintable(keyed->transcript()));
}

QTEST_MAIN(DtlsAttacksTest)
#include "e2e_dtls_attacks.moc"

// Keyed operation seen from outside: servers and clients that hold the gateway's key carry every
// exchange over DTLS on the secure port, and what the server says inside a session is what a
// plain server says on the wire; a keyed server's plain port answers "ping" and tells requests
// that a key is required, and does nothing for them; keyed clients fail clearly when no session
// comes up; bad key files stop a copy before it does anything; a server changing its key serves
// the holders of both keys; and a keyed client does not listen to plain datagrams at all.
//
// Two servers run through the whole test: an English one that holds NEW:OLD keys, and a German
// one that holds only the new key. The test peers that play clients hold the keys or none.
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>

#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.21.1");   // English, new and old key
const QString kGermanIp = QStringLiteral("127.0.21.11");  // German, new key only
const QString kAbsentIp = QStringLiteral("127.0.21.20");  // nothing listens here
const QString kPlainPeerIp = QStringLiteral("127.0.21.2");
const QString kSecurePeerIp = QStringLiteral("127.0.21.3");
const QString kCheckerIp = QStringLiteral("127.0.21.4");
const QString kClientIp = QStringLiteral("127.0.21.5");
const QString kWatcherIp = QStringLiteral("127.0.21.6");
const QString kOldClientIp = QStringLiteral("127.0.21.7");
const QString kWrongClientIp = QStringLiteral("127.0.21.8");
const QStringList kKeylessClientIps = {QStringLiteral("127.0.21.12"), QStringLiteral("127.0.21.13"),
                                       QStringLiteral("127.0.21.14")};

const QByteArray kNewIdentity = "gw-2026b";
const QByteArray kNewHex = "3c12cf6a047ba65697c61be7fb52d6ef5da1a89d3908e94ca8f91cb09d068d65";
const QByteArray kOldIdentity = "gw-2026a";
const QByteArray kOldHex = "9b0e1f3a7c55d2e48a61b0c3f7e29d14c8a5b6e7f0d1c2b3a4958677e8f9a0b1";
// The new key's identity with another key: what a client with a mistyped key offers.
const QByteArray kWrongHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

// Office steps far enough apart that every state is seen once, whatever the load; Home is up
// at once.
const QByteArray kPhonebook =
    "Office\t1@0,2@1200,3@2000,8192@2800\n"
    "Home\t8192@0\n";

// The hang-up dialog counts down about six seconds before it consents.
constexpr int kHangupTimeoutMs = 20000;

// The exact lines a headless client prints for a "message:Key required" from the server.
const QStringList kKeyRequiredLines = {"shown", "upper: Key required", "closed"};

// The token of a "cookie:" answer to "verify:" sent through `peer`; nullopt, with a warning,
// when the next message is not one.
std::optional<QString> obtainSecureToken(SecurePeer& peer) {
    peer.send(QStringLiteral("verify:"));
    const std::optional<QString> answer = peer.waitForMessage();
    static const QRegularExpression cookie(QStringLiteral("^cookie:([A-Za-z0-9_-]{11})$"));
    const QRegularExpressionMatch match =
        answer ? cookie.match(*answer) : QRegularExpressionMatch();
    if (!match.hasMatch()) {
        qWarning().noquote() << "expected a cookie, got" << answer.value_or(QStringLiteral("-"));
        return std::nullopt;
    }
    return match.captured(1);
}

}  // namespace

class KeysTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();

    // The English server, keyed clients.
    void secureConnectCarriesThePlainExchange();
    void keyedClientDisconnectsIgnoringForgedPlainAnswers();
    void keyedWatcherSeesAKeyedClientWithTheOldKey();
    void listThroughASecureSession();

    // Clients without the key.
    void plainPortRefusesRequests_data();
    void plainPortRefusesRequests();
    void keylessClientsExitWithTheMessage();

    // Keyed clients that get no session.
    void keyedClientFailures();

    // Key files that cannot be used.
    void badKeyFileStopsTheCopy_data();
    void badKeyFileStopsTheCopy();

    void closeEndsTheKeyedServer();

  private:
    std::unique_ptr<KestroProcess> startKeyedServer(const QString& ip, const QString& keys,
                                                    bool german);
    void setKeys(KestroProcess& process, const QString& keys) const;
    // The uplink a fresh keyed watcher of `serverIp` is told first ("uplink:..."), and it stops
    // watching again; empty with a warning when the watch does not come up.
    QString uplinkSeenBy(const QString& serverIp);

    QTemporaryDir keyDir_;
    QString newKey_;
    QString oldKey_;
    QString wrongKey_;
    quint16 port_ = 0;
    quint16 securePort_ = 0;
    std::unique_ptr<KestroProcess> server_;
    std::unique_ptr<KestroProcess> german_;
    std::unique_ptr<TestPeer> plainPeer_;
    std::unique_ptr<SecurePeer> securePeer_;
};

void KeysTest::setKeys(KestroProcess& process, const QString& keys) const {
    process.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"), keys);
    process.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"), QString::number(securePort_));
}

std::unique_ptr<KestroProcess> KeysTest::startKeyedServer(const QString& ip, const QString& keys,
                                                          bool german) {
    auto server = std::make_unique<KestroProcess>(port_);
    server->setBindAddress(ip);
    server->setPhonebook(kPhonebook);
    if (german)
        server->setGerman();
    setKeys(*server, keys);
    if (!server->start({QStringLiteral("/server")}))
        return nullptr;
    return server;
}

QString KeysTest::uplinkSeenBy(const QString& serverIp) {
    SecurePeer checker(kCheckerIp, securePort_, kNewIdentity, kNewHex);
    if (!checker.isBound() || !checker.handshake(serverIp, securePort_)) {
        qWarning().noquote() << "no session for the checker:" << checker.lastError();
        return {};
    }
    const std::optional<QString> token = obtainSecureToken(checker);
    if (!token)
        return {};
    checker.send(QStringLiteral("bearer:") + *token + QStringLiteral(":watch"));
    QString uplink = checker.waitForMessage().value_or(QString());
    checker.send(QStringLiteral("bearer:") + *token + QStringLiteral(":unwatch"));
    return uplink;
}

void KeysTest::initTestCase() {
    QVERIFY(keyDir_.isValid());
    newKey_ = keyDir_.filePath(QStringLiteral("new.key"));
    oldKey_ = keyDir_.filePath(QStringLiteral("old.key"));
    wrongKey_ = keyDir_.filePath(QStringLiteral("wrong.key"));
    QVERIFY(writeKeyFile(newKey_, kNewIdentity, kNewHex));
    QVERIFY(writeKeyFile(oldKey_, kOldIdentity, kOldHex));
    QVERIFY(writeKeyFile(wrongKey_, kNewIdentity, kWrongHex));

    const QStringList everyone =
        QStringList{kServerIp,  kGermanIp, kAbsentIp,  kPlainPeerIp, kSecurePeerIp,
                    kCheckerIp, kClientIp, kWatcherIp, kOldClientIp, kWrongClientIp} +
        kKeylessClientIps;
    port_ = freePort(everyone);
    for (int attempt = 0; attempt < 10 && (securePort_ == 0 || securePort_ == port_); ++attempt)
        securePort_ = freePort(everyone);
    QVERIFY(port_ != 0 && securePort_ != 0 && securePort_ != port_);

    server_ = startKeyedServer(kServerIp, newKey_ + u':' + oldKey_, false);
    german_ = startKeyedServer(kGermanIp, newKey_, true);
    QVERIFY(server_ && german_);
    plainPeer_ = std::make_unique<TestPeer>(kPlainPeerIp, port_);
    QVERIFY(plainPeer_->isBound());
    QVERIFY2(plainPeer_->waitUntilServing(kServerIp),
             qPrintable(plainPeer_->lastError() + server_->transcript()));
    QVERIFY2(plainPeer_->waitUntilServing(kGermanIp),
             qPrintable(plainPeer_->lastError() + german_->transcript()));
}

void KeysTest::secureConnectCarriesThePlainExchange() {
    // A plain listener at the secure peer's address: nothing of the exchange goes there.
    TestPeer plainAtPeer(kSecurePeerIp, port_);
    QVERIFY(plainAtPeer.isBound());
    securePeer_ = std::make_unique<SecurePeer>(kSecurePeerIp, securePort_, kNewIdentity, kNewHex);
    SecurePeer& peer = *securePeer_;
    QVERIFY(peer.isBound());
    QVERIFY2(peer.handshake(kServerIp, securePort_),
             qPrintable(peer.lastError() + server_->transcript()));
    peer.send(QStringLiteral("ping"));
    QVERIFY2(peer.expect(QStringLiteral("ready")), qPrintable(peer.lastError()));
    peer.send(QStringLiteral("connect:Office"));
    // The plain server's exchange, one message per record.
    for (const char* record : {"message:Connecting with 'Office'", "status:2", "status:1",
                               "status:2", "status:3", "status:8192"}) {
        QVERIFY2(peer.expect(QString::fromLatin1(record)),
                 qPrintable(peer.lastError() + server_->transcript()));
    }
    QVERIFY2(peer.expectNothingBeforeReady(), qPrintable(peer.lastError()));
    QVERIFY2(plainAtPeer.expectNothingQueued(), qPrintable(plainAtPeer.lastError()));
    // The request did not travel in the clear.
    for (const QByteArray& datagram : peer.sentOnWire())
        QVERIFY(!datagram.contains("connect:Office"));
}

// The keyed client is told a plain port of its own (KESTRO_PORT) on which the server's address
// is free, so that a forger can send from there what a plain server would send: the client
// must not even listen on that port, and its exit status is the real server's answer.
void KeysTest::keyedClientDisconnectsIgnoringForgedPlainAnswers() {
    const quint16 clientPlainPort = freePort({kServerIp, kClientIp});
    QVERIFY(clientPlainPort != 0 && clientPlainPort != port_ && clientPlainPort != securePort_);
    QUdpSocket forger;
    QVERIFY(forger.bind(QHostAddress(kServerIp), clientPlainPort, QUdpSocket::DontShareAddress));

    const qsizetype dialogsBefore = server_->outputLines().count(QStringLiteral("hangup: shown"));
    KestroProcess client(clientPlainPort);
    client.setBindAddress(kClientIp);
    setKeys(client, newKey_);
    QVERIFY(client.start({u'/' + kServerIp, QStringLiteral("/disconnect")}));
    // Office is up from the secure connect: the server asks its user, who does not answer.
    QVERIFY2(server_->waitForLine(QStringLiteral("hangup: shown")),
             qPrintable(server_->transcript() + client.transcript()));
    QCOMPARE(server_->outputLines().count(QStringLiteral("hangup: shown")), dialogsBefore + 1);

    {
        QUdpSocket probe;
        QVERIFY2(probe.bind(QHostAddress(kClientIp), clientPlainPort, QUdpSocket::DontShareAddress),
                 "the keyed client holds the plain port");
    }
    for (const char* forged : {"status:Disconnect denied", "status:Disconnected", "canclos"}) {
        for (const quint16 port : {clientPlainPort, securePort_})
            forger.writeDatagram(QByteArray(forged), QHostAddress(kClientIp), port);
    }
    QVERIFY2(server_->waitForLine(QStringLiteral("hangup: 1 Seconds"), kHangupTimeoutMs),
             qPrintable(server_->transcript()));
    QVERIFY2(client.isRunning(), qPrintable(client.transcript()));

    QVERIFY2(client.waitForExit(kHangupTimeoutMs), qPrintable(client.transcript()));
    QVERIFY(server_->waitForLine(QStringLiteral("hangup: ok")));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(client.outputLines(),
             (QStringList{"upper: Disconnecting", "lower: ", "shown", "lower: Disconnected",
                          "picture: success", "closed"}));
    QVERIFY2(client.errorLines().isEmpty(), qPrintable(client.transcript()));
}

// Rotation: the client holds only the old key, which the server still accepts beside the new
// one that the watcher holds.
void KeysTest::keyedWatcherSeesAKeyedClientWithTheOldKey() {
    // Plain listeners at the keyed clients' addresses: the server sends them nothing plain, and
    // the clients do not need the plain port.
    TestPeer plainAtWatcher(kWatcherIp, port_);
    TestPeer plainAtClient(kOldClientIp, port_);
    QVERIFY(plainAtWatcher.isBound() && plainAtClient.isBound());

    KestroProcess watcher(port_);
    watcher.setBindAddress(kWatcherIp);
    setKeys(watcher, newKey_);
    QVERIFY(watcher.start({u'/' + kServerIp, QStringLiteral("/watch")}));
    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: none")), qPrintable(watcher.transcript()));

    KestroProcess client(port_);
    client.setBindAddress(kOldClientIp);
    setKeys(client, oldKey_);
    QVERIFY(client.start({u'/' + kServerIp, QStringLiteral("/connect:\"Home\"")}));
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(client.outputLines(),
             (QStringList{"shown", "upper: Connecting with 'Home'", "lower: Making connection...",
                          "lower: Connectected!", "picture: success", "closed"}));
    QVERIFY2(client.errorLines().isEmpty(), qPrintable(client.transcript()));

    QVERIFY2(watcher.waitForLine(QStringLiteral("uplink: 8192 Home")),
             qPrintable(watcher.transcript()));
    watcher.terminate();
    QVERIFY(watcher.waitForExit());
    QCOMPARE(watcher.exitCode(), 0);
    QStringList printed = watcher.outputLines();
    printed.removeIf(
        [](const QString& line) { return !line.startsWith(QLatin1String("uplink:")); });
    QCOMPARE(printed, (QStringList{"uplink: none", "uplink: 8192 Home"}));
    QVERIFY2(watcher.errorLines().isEmpty(), qPrintable(watcher.transcript()));
    // Both have exited; the plain port's "ready" comes after whatever the server sent them.
    QVERIFY2(plainAtWatcher.expectNothingBeforeReady(kServerIp),
             qPrintable(plainAtWatcher.lastError()));
    QVERIFY2(plainAtClient.expectNothingQueued(), qPrintable(plainAtClient.lastError()));
}

void KeysTest::listThroughASecureSession() {
    SecurePeer& peer = *securePeer_;
    const std::optional<QString> token = obtainSecureToken(peer);
    QVERIFY(token);
    peer.send(QStringLiteral("bearer:") + *token + QStringLiteral(":list"));
    for (const char* record : {"entry:Office", "entry:Home", "entries:2"})
        QVERIFY2(peer.expect(QString::fromLatin1(record)), qPrintable(peer.lastError()));
    peer.send(QStringLiteral("bearer:") + *token + QStringLiteral(":watch"));
    QVERIFY2(peer.expect(QStringLiteral("uplink:8192:Home")), qPrintable(peer.lastError()));
    // With the connected line, its usage: no traffic, no limit.
    const std::optional<QString> usage = peer.waitForMessage();
    QVERIFY2(
        usage &&
            QRegularExpression(QStringLiteral("^online:[0-9]+:0:0:0:$")).match(*usage).hasMatch(),
        qPrintable(usage.value_or(QStringLiteral("no online:"))));
    peer.send(QStringLiteral("bearer:") + *token + QStringLiteral(":unwatch"));
    // A ping answered next: nothing else was on its way.
    peer.send(QStringLiteral("ping"));
    QVERIFY2(peer.expect(QStringLiteral("ready")), qPrintable(peer.lastError()));
}

void KeysTest::plainPortRefusesRequests_data() {
    QTest::addColumn<QString>("serverIp");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("English") << kServerIp << QStringLiteral("message:Key required");
    // Latin-1 on the wire: the peer decodes it so.
    QTest::newRow("German") << kGermanIp << QStringLiteral("message:Key ben\u00f6tigt");
}

void KeysTest::plainPortRefusesRequests() {
    QFETCH(QString, serverIp);
    QFETCH(QString, refusal);
    KestroProcess& server = serverIp == kServerIp ? *server_ : *german_;
    TestPeer& peer = *plainPeer_;
    const qsizetype outputBefore = server.outputLines().size();
    // What a keyed watcher is told before and after.
    const QString uplink = uplinkSeenBy(serverIp);
    QVERIFY(uplink.startsWith(QLatin1String("uplink:")));

    // A token the server gave to a secure session from the peer's own address is worth
    // nothing on the plain port.
    SecurePeer tokenHolder(kPlainPeerIp, securePort_, kNewIdentity, kNewHex);
    QVERIFY(tokenHolder.isBound());
    QVERIFY2(tokenHolder.handshake(serverIp, securePort_), qPrintable(tokenHolder.lastError()));
    const std::optional<QString> token = obtainSecureToken(tokenHolder);
    QVERIFY(token);
    const QString bearer = QStringLiteral("bearer:") + *token + u':';

    // A refusal goes out only where it weighs at most three times the request.
    const struct {
        QString request;
        bool refused;
    } requests[] = {
        {QStringLiteral("connect:Office"), true}, {QStringLiteral("disconnect"), true},
        {QStringLiteral("verify:"), true},        {bearer + QStringLiteral("list"), true},
        {bearer + QStringLiteral("watch"), true}, {QStringLiteral("bearer:AAAAAAAAAAA:list"), true},
        {QStringLiteral("unwatch"), true},        {QStringLiteral("list"), false},
        {QStringLiteral("watch"), false},         {QStringLiteral("status:Disconnected"), false},
        {QStringLiteral("hello"), false},
    };
    for (const auto& r : requests)
        peer.send(r.request, serverIp);
    // Answers come in order: whatever the requests drew comes before the ping's "ready".
    peer.send(QStringLiteral("ping"), serverIp);
    for (const auto& r : requests) {
        if (r.refused) {
            QVERIFY2(peer.expect(refusal, serverIp),
                     qPrintable(r.request + u' ' + peer.lastError()));
        }
    }
    QVERIFY2(peer.expect(QStringLiteral("ready"), serverIp), qPrintable(peer.lastError()));

    // Nothing was dialed, hung up or asked of the server's user.
    QCOMPARE(uplinkSeenBy(serverIp), uplink);
    QCOMPARE(server.outputLines().size(), outputBefore);
    QVERIFY2(peer.expectNothingQueued(), qPrintable(peer.lastError()));
    QVERIFY2(tokenHolder.expectNothingBeforeReady(), qPrintable(tokenHolder.lastError()));
}

void KeysTest::keylessClientsExitWithTheMessage() {
    const struct {
        const char* argument;
        QStringList lines;
    } cases[] = {
        {"/connect:\"Office\"", kKeyRequiredLines},
        {"/disconnect", QStringList{"upper: Disconnecting", "lower: "} + kKeyRequiredLines},
        {"/watch", kKeyRequiredLines},
    };
    const qsizetype outputBefore = server_->outputLines().size();
    const QString uplink = uplinkSeenBy(kServerIp);
    QVERIFY(uplink.startsWith(QLatin1String("uplink:")));
    std::vector<std::unique_ptr<KestroProcess>> clients;
    for (qsizetype i = 0; i < std::ssize(cases); ++i) {
        auto client = std::make_unique<KestroProcess>(port_);
        client->setBindAddress(kKeylessClientIps.at(i));
        QVERIFY(client->start({u'/' + kServerIp, QString::fromLatin1(cases[i].argument)}));
        clients.push_back(std::move(client));
    }
    for (qsizetype i = 0; i < std::ssize(cases); ++i) {
        KestroProcess& client = *clients.at(static_cast<size_t>(i));
        QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
        QCOMPARE(client.exitCode(), 1);
        QCOMPARE(client.outputLines(), cases[i].lines);
        QVERIFY2(client.errorLines().isEmpty(), qPrintable(client.transcript()));
    }
    QCOMPARE(uplinkSeenBy(kServerIp), uplink);
    QCOMPARE(server_->outputLines().size(), outputBefore);
}

// Three keyed clients at once, each without a session: a key with the server's identity but
// another secret, a key the server does not hold (it has moved on from the old key), and a
// server address where nothing listens. Each prints why and exits 1.
void KeysTest::keyedClientFailures() {
    const QString port = QString::number(securePort_);
    const QString germanIp = QRegularExpression::escape(kGermanIp);
    const struct {
        QString ip;
        QString keyFile;
        QString serverIp;
        QString error;  // a pattern of the one line on stderr
        bool atOnce;    // ends on the server's answer, not when its wait runs out
    } cases[] = {
        // The words after the colon are OpenSSL's, with its error code.
        {kOldClientIp, oldKey_, kGermanIp,
         QStringLiteral("^Kestro: No secure session with %1 \\(port %2\\): Error during SSL "
                        "handshake: error:[0-9A-F]+:SSL routines::tlsv1 alert unknown psk "
                        "identity\\. Is the key the server's\\?$")
             .arg(germanIp, port),
         true},
        {kWrongClientIp, wrongKey_, kGermanIp,
         QStringLiteral("^Kestro: %1 did not complete the secure handshake on port %2 "
                        "\\(KESTRO_SECURE_PORT\\): it may be busy with other handshakes; try "
                        "again\\. If it never completes, the key's secret is not the server's\\.$")
             .arg(germanIp, port),
         false},
        {kClientIp, newKey_, kAbsentIp,
         QStringLiteral(
             "^Kestro: %1 did not answer on the secure port %2 \\(KESTRO_SECURE_PORT\\): "
             "no keyed server there\\.$")
             .arg(QRegularExpression::escape(kAbsentIp), port),
         false},
    };
#ifndef KESTRO_SANITIZED_BINARY
    QVERIFY2(faketimeInstalled(), "libfaketime (Debian package faketime) is missing");
#endif
    std::vector<std::unique_ptr<KestroProcess>> clients;
    for (const auto& c : cases) {
        auto client = std::make_unique<KestroProcess>(port_);
        client->setBindAddress(c.ip);
        setKeys(*client, c.keyFile);
        // The client's 2-s handshake wait never runs out on its stopped clocks: its exit shows
        // that it ended on the server's first answer. (Not in the sanitized build, which
        // libfaketime cannot run.)
        if (c.atOnce && faketimeUsable())
            client->stopClocks();
        QVERIFY(client->start({u'/' + c.serverIp, QStringLiteral("/connect:\"Office\"")}));
        clients.push_back(std::move(client));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        KestroProcess& client = *clients.at(i);
        QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
        QCOMPARE(client.exitCode(), 1);
        QCOMPARE(client.errorLines().size(), 1);
        QVERIFY2(QRegularExpression(cases[i].error).match(client.errorLines().first()).hasMatch(),
                 qPrintable(client.transcript()));
        QCOMPARE(client.outputLines(), QStringList{"closed"});
    }
    // The unknown identity fails at once, and the server reports it at once, in its language.
    const QRegularExpression report(
        QStringLiteral("^kestro: 1 sichere Handshakes fehlgeschlagen und 0 Records verworfen, "
                       "zuletzt von %1: Error during SSL handshake: error:[0-9A-F]+:SSL "
                       "routines::psk identity not found$")
            .arg(QRegularExpression::escape(kOldClientIp)));
    const QDeadlineTimer deadline(kDefaultTimeoutMs);
    while (german_->errorLines().isEmpty() && !deadline.hasExpired())
        QTest::qWait(5);
    const QStringList errors = german_->errorLines();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(report.match(errors.first()).hasMatch(), qPrintable(german_->transcript()));
}

namespace {

enum class KeyFileCase { Open644, Open640, OtherOwner, Link, Missing, Malformed, Three, OldOpen };

struct KeyFileTexts {
    const char* unreadable;
    const char* notOwned;
    const char* open;
    const char* malformed;
    const char* tooMany;
};

const KeyFileTexts kEnglishTexts = {
    "The key file %1 (KESTRO_KEY_FILE) cannot be read: it must exist and be a regular file, not a "
    "link.",
    "The key file %1 (KESTRO_KEY_FILE) belongs to another user; it must be your own.",
    "The key file %1 (KESTRO_KEY_FILE) may be read or written by others; run chmod 600 on it, "
    "and make a new key if others may have read it.",
    "The key file %1 (KESTRO_KEY_FILE) is not a key file: one line IDENTITY and 64 hexadecimal "
    "digits (kestro --new-key FILE makes one).",
    "KESTRO_KEY_FILE='%1' names more than two key files (NEW:OLD while a key changes).",
};

const KeyFileTexts kGermanTexts = {
    "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) kann nicht gelesen werden: sie muss existieren "
    "und eine "
    "gew\u00f6hnliche Datei sein, keine Verkn\u00fcpfung.",
    "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) geh\u00f6rt einem anderen Benutzer; sie muss "
    "Ihre eigene sein.",
    "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) darf von anderen gelesen oder geschrieben "
    "werden; f\u00fchren Sie chmod 600 darauf aus und erzeugen Sie einen neuen Schl\u00fcssel, "
    "wenn andere ihn gelesen haben k\u00f6nnten.",
    "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) ist keine: eine Zeile KENNUNG und 64 "
    "Hexadezimalziffern (kestro --new-key DATEI erzeugt eine).",
    "KESTRO_KEY_FILE='%1' nennt mehr als zwei Schl\u00fcsseldateien (NEU:ALT w\u00e4hrend eines "
    "Schl\u00fcsselwechsels).",
};

}  // namespace

void KeysTest::badKeyFileStopsTheCopy_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("german");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("text");  // %1: the file or setting named in the message
    const struct {
        const char* name;
        KeyFileCase problem;
        const char* KeyFileTexts::*text;
    } problems[] = {
        {"mode 0644", KeyFileCase::Open644, &KeyFileTexts::open},
        {"mode 0640", KeyFileCase::Open640, &KeyFileTexts::open},
        {"another user's", KeyFileCase::OtherOwner, &KeyFileTexts::notOwned},
        {"link to a good key", KeyFileCase::Link, &KeyFileTexts::unreadable},
        {"missing", KeyFileCase::Missing, &KeyFileTexts::unreadable},
        {"malformed", KeyFileCase::Malformed, &KeyFileTexts::malformed},
        {"three files", KeyFileCase::Three, &KeyFileTexts::tooMany},
        {"old of two open", KeyFileCase::OldOpen, &KeyFileTexts::open},
    };
    for (const bool server : {true, false}) {
        for (const bool german : {false, true}) {
            for (const auto& p : problems) {
                const KeyFileTexts& texts = german ? kGermanTexts : kEnglishTexts;
                QTest::addRow("%s, %s, %s", server ? "server" : "client",
                              german ? "German" : "English", p.name)
                    << server << german << static_cast<int>(p.problem)
                    << QString::fromUtf8(texts.*p.text);
            }
        }
    }
}

void KeysTest::badKeyFileStopsTheCopy() {
    QFETCH(bool, server);
    QFETCH(bool, german);
    QFETCH(int, problem);
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString good = dir.filePath(QStringLiteral("good.key"));
    const QString bad = dir.filePath(QStringLiteral("bad.key"));
    QVERIFY(writeKeyFile(good, kNewIdentity, kNewHex));
    QString setting = bad;
    QString named = bad;
    const auto writeBad = [&](QFileDevice::Permissions permissions) {
        return writeKeyFile(bad, kNewIdentity, kNewHex) && QFile::setPermissions(bad, permissions);
    };
    constexpr QFileDevice::Permissions kOwner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    switch (static_cast<KeyFileCase>(problem)) {
        case KeyFileCase::Open644:
            QVERIFY(writeBad(kOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
            break;
        case KeyFileCase::Open640:
            QVERIFY(writeBad(kOwner | QFileDevice::ReadGroup));
            break;
        case KeyFileCase::OtherOwner: {
            if (::geteuid() != 0)
                QSKIP("giving a file to another user needs root");
            const passwd* nobody = ::getpwnam("nobody");
            QVERIFY(nobody != nullptr);
            QVERIFY(writeBad(kOwner));
            QCOMPARE(::chown(QFile::encodeName(bad).constData(), nobody->pw_uid, nobody->pw_gid),
                     0);
            break;
        }
        case KeyFileCase::Link:
            QVERIFY(QFile::link(good, bad));
            break;
        case KeyFileCase::Missing:
            break;
        case KeyFileCase::Malformed: {
            // One hexadecimal digit short.
            QVERIFY(writeKeyFile(bad, kNewIdentity, kNewHex.left(63)));
            break;
        }
        case KeyFileCase::Three:
            setting = good + u':' + good + u':' + good;
            named = setting;
            break;
        case KeyFileCase::OldOpen:
            QVERIFY(writeBad(kOwner | QFileDevice::ReadOther));
            setting = good + u':' + bad;
            break;
    }

    KestroProcess copy(port_);
    copy.setBindAddress(kClientIp);
    if (german)
        copy.setGerman();
    setKeys(copy, setting);
    QVERIFY(copy.start(server
                           ? QStringList{QStringLiteral("/server")}
                           : QStringList{u'/' + kServerIp, QStringLiteral("/connect:\"Office\"")}));
    QVERIFY2(copy.waitForExit(), qPrintable(copy.transcript()));
    QCOMPARE(copy.exitCode(), 1);
    QCOMPARE(copy.errorLines(), QStringList{QStringLiteral("Kestro: ") + text.arg(named)});
    QCOMPARE(copy.outputLines(), QStringList{});
}

void KeysTest::closeEndsTheKeyedServer() {
    KestroProcess closer(port_);
    closer.shareRuntimeDirWith(*server_);
    QVERIFY(closer.start({QStringLiteral("/close")}));
    QVERIFY2(closer.waitForExit(), qPrintable(closer.transcript()));
    QCOMPARE(closer.exitCode(), 0);
    QVERIFY2(closer.errorLines().isEmpty(), qPrintable(closer.transcript()));
    QVERIFY2(server_->waitForExit(), qPrintable(server_->transcript()));
    QCOMPARE(server_->exitCode(), 0);
    // The German server, of another runtime directory, was not asked.
    QVERIFY(german_->isRunning());
}

QTEST_GUILESS_MAIN(KeysTest)
#include "e2e_keys.moc"

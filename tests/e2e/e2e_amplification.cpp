// Forged senders against a real server. A datagram sent from a socket bound to the victim's
// loopback address stands for one whose sender address was forged: whatever the server sends in
// answer arrives at that socket and is counted there. The server may send an address that has
// not shown a token at most three times the bytes it received from it; a crowd of addresses
// that subscribe, or forge "watch" and "unwatch", cannot push a real watcher out. An address
// that has not answered the server's "ping" gets that ping for "connect:" and "disconnect",
// and nothing is dialed or hung up for it.
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kWatcherIp = QStringLiteral("127.0.0.3");
const QString kClientIp = QStringLiteral("127.0.0.4");
const QString kVictimIp = QStringLiteral("127.0.0.66");
constexpr int kCrowd = 200;

QString crowdAddress(int i) {
    return QStringLiteral("127.0.1.%1").arg(i + 1);
}

// The phonebook that answered "list" with the most bytes: 256 names of 255 characters, then the
// entries the tests dial.
QByteArray widePhonebook() {
    QByteArray phonebook;
    for (int i = 0; i < 256; ++i)
        phonebook += QByteArray::number(i).leftJustified(255, 'n') + '\n';
    phonebook += "Office\t1@0,2@1200,3@2000,8192@2800\n";
    phonebook += "Flaky\t8192@0,gone@1000\n";
    return phonebook;
}

const QRegularExpression kCookie(QStringLiteral("^cookie:[A-Za-z0-9_-]{11}$"));

// Sends "ping" from `peer` to the server and collects what arrives before its "ready": the
// server answers in order, so whatever it sent `peer` before has arrived by then. Nullopt when
// no "ready" comes in time.
std::optional<std::vector<Datagram>> untilReady(TestPeer& peer) {
    peer.send(QStringLiteral("ping"), kServerIp);
    std::vector<Datagram> before;
    while (const auto d = peer.waitForDatagram()) {
        if (d->text == QLatin1String("ready") && d->sender == kServerIp)
            return before;
        before.push_back(*d);
    }
    return std::nullopt;
}

// Skips datagrams at `peer` until `text` arrives; false when it does not in time.
bool skipUntil(TestPeer& peer, const QString& text) {
    while (const auto d = peer.waitForDatagram()) {
        if (d->text == text)
            return true;
    }
    return false;
}

}  // namespace

class AmplificationTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void forgedRequestsGetAtMostThreeTimesTheirBytes();
    void crowdCannotPushOutARealWatcher();
    void forgedDialRequestsGetOnlyAPing();

  private:
    ServedPeer served_;
    std::unique_ptr<TestPeer> client_;
    std::unique_ptr<TestPeer> victim_;
};

void AmplificationTest::initTestCase() {
    QStringList others{kClientIp, kVictimIp};
    for (int i = 0; i < kCrowd; ++i)
        others << crowdAddress(i);
    served_ = startServer(
        kServerIp, kWatcherIp, [](KestroProcess& server) { server.setPhonebook(widePhonebook()); },
        {}, others);
    QVERIFY2(served_.ok(), qPrintable(served_.error));
    client_ = std::make_unique<TestPeer>(kClientIp, served_.port);
    victim_ = std::make_unique<TestPeer>(kVictimIp, served_.port);
    QVERIFY(client_->isBound() && victim_->isBound());
}

void AmplificationTest::forgedRequestsGetAtMostThreeTimesTheirBytes() {
    // Forged requests of every kind in watch mode, as "victim", while two dials change the line.
    const QStringList forged{QStringLiteral("list"),
                             QStringLiteral("watch"),
                             QStringLiteral("unwatch"),
                             QStringLiteral("verify:"),
                             QStringLiteral("bearer:AAAAAAAAAAA:list"),
                             QStringLiteral("bearer:AAAAAAAAAAA:watch"),
                             QStringLiteral("bearer:garbled")};
    qsizetype sentBytes = 0;
    const auto forge = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (const QString& text : forged) {
                victim_->send(text, kServerIp);
                sentBytes += text.toLatin1().size();
            }
        }
    };
    // A real watcher tells when each line has gone.
    TestPeer& watcher = *served_.peer;
    QVERIFY2(watcher.obtainToken(kServerIp), qPrintable(watcher.lastError()));
    watcher.sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY2(watcher.expect(QStringLiteral("uplink:none"), kServerIp),
             qPrintable(watcher.lastError()));
    forge(10);
    for (int dial = 0; dial < 2; ++dial) {
        client_->send(QStringLiteral("connect:Flaky"), kServerIp);
        forge(5);
        QVERIFY2(client_->expect(QStringLiteral("message:Connecting with 'Flaky'"), kServerIp),
                 qPrintable(client_->lastError() + served_.server->transcript()));
        // The line goes a second after its dial; the dial's own answers are the client's.
        QVERIFY2(skipUntil(watcher, QStringLiteral("uplink:8192:Flaky")),
                 qPrintable(served_.server->transcript()));
        QVERIFY2(skipUntil(watcher, QStringLiteral("uplink:none")),
                 qPrintable(served_.server->transcript()));
        forge(5);
        QVERIFY2(untilReady(*client_), qPrintable(served_.server->transcript()));
    }
    watcher.sendBearing(QStringLiteral("unwatch"), kServerIp);
    QVERIFY2(untilReady(watcher), qPrintable(served_.server->transcript()));

    qsizetype receivedBytes = 0;
    const auto arrivedBeforeReady = untilReady(*victim_);
    QVERIFY2(arrivedBeforeReady, qPrintable(served_.server->transcript()));
    const std::vector<Datagram>& arrived = *arrivedBeforeReady;
    for (const Datagram& d : arrived)
        receivedBytes += d.text.toLatin1().size();
    qInfo().noquote() << QStringLiteral(
                             "forged: %1 bytes sent, %2 bytes in %3 datagrams at the "
                             "victim")
                             .arg(sentBytes)
                             .arg(receivedBytes)
                             .arg(arrived.size());
    QVERIFY2(receivedBytes <= 3 * sentBytes,
             qPrintable(QStringLiteral("%1 bytes for %2").arg(receivedBytes).arg(sentBytes)));
    // What arrived are cookies, the answers to "verify:" and to tokens that are none.
    QVERIFY(!arrived.empty());
    for (const Datagram& d : arrived) {
        QVERIFY2(d.sender == kServerIp && kCookie.match(d.text).hasMatch(),
                 qPrintable(QStringLiteral("the victim got \"%1\" from %2").arg(d.text, d.sender)));
    }
}

void AmplificationTest::crowdCannotPushOutARealWatcher() {
    TestPeer& watcher = *served_.peer;
    QVERIFY2(watcher.obtainToken(kServerIp), qPrintable(watcher.lastError()));
    watcher.sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY2(watcher.expect(QStringLiteral("uplink:none"), kServerIp),
             qPrintable(watcher.lastError()));

    // 200 other addresses: each forges the old "watch", then subscribes properly; the table
    // fills, and the rest are refused.
    std::vector<std::unique_ptr<TestPeer>> crowd;
    int subscribed = 0;
    for (int i = 0; i < kCrowd; ++i) {
        auto& peer = crowd.emplace_back(std::make_unique<TestPeer>(crowdAddress(i), served_.port));
        QVERIFY(peer->isBound());
        peer->send(QStringLiteral("watch"), kServerIp);
        QVERIFY2(peer->obtainToken(kServerIp), qPrintable(peer->lastError()));
        peer->sendBearing(QStringLiteral("watch"), kServerIp);
    }
    // Every answer is in once the server has answered a later ping; the refused ones get none.
    QVERIFY2(untilReady(watcher), qPrintable(served_.server->transcript()));
    for (auto& peer : crowd) {
        if (const auto d = peer->waitForDatagram(0)) {
            QCOMPARE(d->text, QStringLiteral("uplink:none"));
            ++subscribed;
        }
    }
    QCOMPARE(subscribed, 63);

    // Forged at the watcher's own address: the old "unwatch" is not served, a guessed token
    // only brings a fresh cookie.
    watcher.send(QStringLiteral("unwatch"), kServerIp);
    watcher.send(QStringLiteral("bearer:AAAAAAAAAAA:unwatch"), kServerIp);
    const auto cookie = watcher.waitForDatagram();
    QVERIFY(cookie && kCookie.match(cookie->text).hasMatch());

    // The real watcher still hears of every change, once and in order.
    client_->send(QStringLiteral("connect:Office"), kServerIp);
    for (const char* state :
         {"uplink:1:Office", "uplink:2:Office", "uplink:3:Office", "uplink:8192:Office"}) {
        QVERIFY2(watcher.expect(QString::fromLatin1(state), kServerIp),
                 qPrintable(watcher.lastError() + served_.server->transcript()));
    }
    // With the connected line, its usage: a few seconds, no traffic, no limit.
    const auto usage = watcher.waitForDatagram();
    QVERIFY2(usage && QRegularExpression(QStringLiteral("^online:[0-9]+:0:0:0:$"))
                          .match(usage->text)
                          .hasMatch(),
             qPrintable(usage ? usage->text : QStringLiteral("no online:")));
    QVERIFY2(watcher.expectNothingBeforeReady(kServerIp), qPrintable(watcher.lastError()));
}

void AmplificationTest::forgedDialRequestsGetOnlyAPing() {
    // The line the last test dialed is up; its dial's answers are the client's.
    QVERIFY2(untilReady(*client_), qPrintable(served_.server->transcript()));
    victim_->setAnswersPings(false);
    const QStringList forged{QStringLiteral("connect"), QStringLiteral("connect:Office"),
                             QStringLiteral("connect:Nowhere"), QStringLiteral("disconnect")};
    for (int round = 0; round < 20; ++round) {
        for (const QString& text : forged)
            victim_->send(text, kServerIp);
    }
    const auto arrived = untilReady(*victim_);
    QVERIFY2(arrived, qPrintable(served_.server->transcript()));
    QCOMPARE(arrived->size(), std::size_t{1});
    QCOMPARE(arrived->front().text, QStringLiteral("ping"));

    // Nothing changed: no watcher heard of anything, and the line is still up for a client
    // that answers.
    QVERIFY2(served_.peer->expectNothingBeforeReady(kServerIp),
             qPrintable(served_.peer->lastError()));
    client_->send(QStringLiteral("connect:Office"), kServerIp);
    QVERIFY2(client_->expect(QStringLiteral("message:'Office'  already active"), kServerIp),
             qPrintable(client_->lastError() + served_.server->transcript()));
}

QTEST_GUILESS_MAIN(AmplificationTest)
#include "e2e_amplification.moc"

// The idle hang-up of a server on the fake clock with the simulated service: watchers are told,
// the local user may deny (then the offer waits another idle time), silence consents; traffic
// keeps the line up; only a line that a connect request brought up is watched.
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "dialup/line_meter.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "server/uplink_server.h"
#include "ui/status_window.h"
#include "wire/message_set.h"
#include "wire/return_token.h"

#include <QApplication>
#include <QObject>
#include <QPushButton>
#include <QTest>

#include <vector>

using namespace kestro;
using namespace kestro::testing;

namespace {

const QString kWatcher = QStringLiteral("192.168.0.7");
const QString kClient = QStringLiteral("192.168.0.9");
constexpr qint64 kMinuteMs = 60000;

// The hang-up dialog open now, if any.
QWidget* openHangupDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("frmHangup") && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// A server copy on the fake clock with the idle hang-up set to `minutes` (0: left off), a
// watcher that renews its subscription as a watch client does, and a local user who denies the
// first `denials` hang-up dialogs a second after they open and lets the others count down.
struct Server {
    explicit Server(const QByteArray& phonebook, int minutes, int denials = 0)
        : denialsLeft(denials) {
        fake.useSimulation(phonebook);
        program = std::make_unique<WiredServer>(fake.runtime());
        program->msg = loadMessages(true);
        program->statusWindow().setTitle(StatusWindow::kServerTitle);
        fake.network.bound = true;
        if (minutes > 0)
            program->uplinkServer.enableIdleHangUp(minutes);
        watch();
        renewal = fake.time.startTimer(kWatchRenewalMs, [this] { watch(); });
        user = fake.time.startTimer(100, [this] { lookAtTheScreen(); });
    }
    void receive(const QString& text, const QString& from, qint64 delayMs = 0) {
        fake.network.deliver(toWire(text), from, delayMs);
    }
    void watch() {
        if (token.isEmpty()) {
            receive(kVerifyRequest, kWatcher);
            fake.time.advance(0);
            token = parseCookie(fake.network.sentTo(kWatcher).last()).value_or(QString());
        }
        receive(kBearerPrefix + token + QStringLiteral(":watch"), kWatcher);
    }
    void lookAtTheScreen() {
        QWidget* dialog = openHangupDialog();
        if (!dialog) {
            dialogSeen = false;
            return;
        }
        if (!dialogSeen) {
            dialogSeen = true;
            dialogsShownAtMs.push_back(fake.time.nowMs());
        } else if (denialsLeft > 0 && fake.time.nowMs() - dialogsShownAtMs.back() >= 1000) {
            --denialsLeft;
            deniedAtMs.push_back(fake.time.nowMs());
            dialog->findChild<QPushButton*>(QStringLiteral("cmdDeny"))->click();
        }
    }
    // The connect request of the client, and when its line came up (fake ms).
    qint64 connect(const QString& entry) {
        receive(kConnectPrefix + entry, kClient);
        fake.time.advance(5000);
        for (const auto& sent : fake.network.sent) {
            if (sent.to == kClient && sent.data == QByteArray("status:8192"))
                return sent.atMs;
        }
        return -1;
    }
    // The idle notices the watcher got and the end of the line ("uplink:none"), with the time
    // each went out.
    std::vector<std::pair<QString, qint64>> notices() const {
        std::vector<std::pair<QString, qint64>> found;
        for (const auto& sent : fake.network.sent) {
            const QString text = fromWire(sent.data);
            // Renewals are answered with the state again: an end counts once.
            const bool end = text == kUplinkNone && sent.atMs > 0 &&
                             (found.empty() || found.back().first != kUplinkNone);
            if (sent.to == kWatcher && (text.startsWith(kIdlingPrefix) || end))
                found.emplace_back(text, sent.atMs);
        }
        return found;
    }
    bool lineUp() { return !fake.simulation().activeConnections().isEmpty(); }

    FakeRuntime fake;
    std::unique_ptr<WiredServer> program;
    QString token;
    std::unique_ptr<TimerHandle> renewal;
    std::unique_ptr<TimerHandle> user;
    int denialsLeft = 0;
    bool dialogSeen = false;
    std::vector<qint64> dialogsShownAtMs;
    std::vector<qint64> deniedAtMs;
};

}  // namespace

class IdleHangupTest : public QObject {
    Q_OBJECT
  private slots:
    void deniedOfferWaitsAnotherIdleTimeThenSilenceConsents();
    void trafficAtTheThresholdKeepsTheLineUp_data();
    void trafficAtTheThresholdKeepsTheLineUp();
    void lineNotDialedByThisServerIsNeverHungUpForIdleness();
    void offUnlessSet();
    void offerWaitsForAHangUpInProgress();
};

void IdleHangupTest::deniedOfferWaitsAnotherIdleTimeThenSilenceConsents() {
    Server server("Office\n", 2, 1);
    const qint64 upAtMs = server.connect(QStringLiteral("Office"));
    QVERIFY(upAtMs > 0);
    const qsizetype answersToClient = server.fake.network.sentTo(kClient).size();
    QVERIFY(server.program->uplinkServer.idleWatch()->watching());

    server.fake.time.advance(10 * kMinuteMs);
    const auto notices = server.notices();
    QCOMPARE(notices.size(), 3u);
    // Two idle minutes after the line came up (at the first sample after the dial's end), the
    // watcher is told before the dialog opens (after the half-second line check).
    QCOMPARE(notices[0].first, QStringLiteral("idling:5:2"));
    QVERIFY(notices[0].second >= upAtMs + 2 * kMinuteMs);
    QVERIFY(notices[0].second < upAtMs + 2 * kMinuteMs + kLineReadingIntervalMs);
    QCOMPARE(server.dialogsShownAtMs.size(), 2u);
    QVERIFY(server.dialogsShownAtMs[0] > notices[0].second);
    QCOMPARE(server.deniedAtMs.size(), 1u);
    // Denied: not offered again for another two minutes from the denial, then at the next
    // sample.
    QCOMPARE(notices[1].first, QStringLiteral("idling:5:2"));
    QVERIFY(notices[1].second >= server.deniedAtMs[0] + 2 * kMinuteMs);
    QVERIFY(notices[1].second < server.deniedAtMs[0] + 2 * kMinuteMs + kLineReadingIntervalMs);
    // Nobody answers the second dialog: it counts down and consents; the line is gone and the
    // watchers hear of it.
    QCOMPARE(notices[2].first, kUplinkNone);
    QVERIFY(!server.lineUp());
    QVERIFY(!server.program->uplinkServer.idleWatch()->watching());
    QCOMPARE(server.fake.trace.lines.count(QStringLiteral("hangup: denied")), 1);
    QCOMPARE(server.fake.trace.lines.count(QStringLiteral("hangup: ok")), 1);
    // There is no requester: the client that dialed hears nothing more.
    QCOMPARE(server.fake.network.sentTo(kClient).size(), answersToClient);
    QVERIFY(!server.program->uplinkServer.disconnectInProgress());
}

void IdleHangupTest::trafficAtTheThresholdKeepsTheLineUp_data() {
    QTest::addColumn<QByteArray>("phonebook");
    QTest::addColumn<bool>("hungUp");
    // Bytes per second; half of it in each half-second sample.
    QTest::newRow("silent") << QByteArray("Office\t\t0\n") << true;
    QTest::newRow("250 bytes a half second") << QByteArray("Office\t\t500\n") << true;
    QTest::newRow("256 bytes a half second") << QByteArray("Office\t\t512\n") << false;
    QTest::newRow("busy") << QByteArray("Office\t\t100000\n") << false;
}

void IdleHangupTest::trafficAtTheThresholdKeepsTheLineUp() {
    QFETCH(QByteArray, phonebook);
    QFETCH(bool, hungUp);
    Server server(phonebook, 1);
    QVERIFY(server.connect(QStringLiteral("Office")) > 0);
    server.fake.time.advance(5 * kMinuteMs);
    QCOMPARE(server.lineUp(), !hungUp);
    QCOMPARE(server.notices().empty(), !hungUp);
    QCOMPARE(server.dialogsShownAtMs.empty(), !hungUp);
}

void IdleHangupTest::lineNotDialedByThisServerIsNeverHungUpForIdleness() {
    Server server("Office\n", 1);
    // Brought up outside this server's requests.
    server.fake.simulation().dial("Office");
    server.fake.time.advance(30 * kMinuteMs);
    QVERIFY(server.lineUp());
    QVERIFY(server.notices().empty());
    QVERIFY(server.dialogsShownAtMs.empty());
    QVERIFY(!server.program->uplinkServer.idleWatch()->watching());
    // A connect request for it is answered as already active: still not this server's line.
    server.receive(QStringLiteral("connect:Office"), kClient);
    server.fake.time.advance(30 * kMinuteMs);
    QVERIFY(server.lineUp());
    QVERIFY(!server.program->uplinkServer.idleWatch()->watching());
}

void IdleHangupTest::offUnlessSet() {
    Server server("Office\n", 0);
    QVERIFY(!server.program->uplinkServer.idleWatch());
    QVERIFY(server.connect(QStringLiteral("Office")) > 0);
    server.fake.time.advance(180 * kMinuteMs);
    QVERIFY(server.lineUp());
    QVERIFY(server.notices().empty());
}

void IdleHangupTest::offerWaitsForAHangUpInProgress() {
    // The user denies a disconnect request whose dialog is open when the idle minute is over;
    // the idle offer comes at the first sample after it, and its dialog counts down.
    Server server("Office\n", 1, 1);
    const qint64 upAtMs = server.connect(QStringLiteral("Office"));
    QVERIFY(upAtMs > 0);
    const qint64 nowMs = server.fake.time.nowMs();
    server.receive(kDisconnectRequest, kClient, upAtMs + kMinuteMs - 1000 - nowMs);
    server.fake.time.advance(3 * kMinuteMs);
    QVERIFY(
        server.fake.network.sentTo(kClient).contains(QStringLiteral("status:Disconnect denied")));
    QCOMPARE(server.deniedAtMs.size(), 1u);
    const auto notices = server.notices();
    QCOMPARE(notices.size(), 2u);
    QCOMPARE(notices[0].first, QStringLiteral("idling:5:1"));
    QVERIFY(notices[0].second > server.deniedAtMs[0]);
    QVERIFY(notices[0].second <= server.deniedAtMs[0] + kLineReadingIntervalMs);
    QCOMPARE(notices[1].first, kUplinkNone);
    QVERIFY(!server.lineUp());
}

KESTRO_TEST_MAIN(IdleHangupTest)
#include "test_idle_hangup.moc"

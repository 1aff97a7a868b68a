/*
 * Runs a whole server against a fake network, clock and dialing backend, and checks what it sends,
 * to whom and when. A test queues datagrams with a sender and a delay, then lets the fake clock
 * run; handlers that wait keep the events flowing, so later requests are served inside earlier
 * ones. Most timing checks rest on the send time that the fake network records with each datagram.
 * Two fixtures differ in the backend: one plays connection states from a phonebook text, the other
 * leaves each state change to the test. Requests other than short messages need a sender that has
 * proven it answers at its address, which both fixtures arrange for two clients.
 */
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "core/wait.h"
#include "dialup/dial_limits.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "ui/status_window.h"
#include "wire/return_proof.h"

#include <QDateTime>
#include <QLineEdit>
#include <QObject>
#include <QTest>

#include <optional>
#include <vector>

using namespace kestro;
using namespace kestro::testing;

namespace {

const QString kClientA = QStringLiteral("192.168.0.7");
const QString kClientB = QStringLiteral("192.168.0.8");
// A sender the server has not heard "ready" from.
const QString kNewcomer = QStringLiteral("192.168.0.20");

// A server copy on the fake clock, its window loaded and its endpoint receiving.
struct Server {
    // The comma expression installs the simulation while the members are being initialized and
    // yields the true that is stored, so the step falls between the fake and the program. The two
    // heardFrom() calls count as answers from both clients; without them their first request would
    // be met with a "ping" and would wait for "ready".
    explicit Server(const QByteArray& phonebook = SimBackend::builtInPhonebook(),
                    bool english = true)
        : simulated((fake.useSimulation(phonebook), true)) {
        program.isEnglish = english;
        program.msg = loadMessages(english);
        program.statusWindow().setTitle(StatusWindow::kServerTitle);
        fake.network.bound = true;
        program.heardFrom(kClientA);
        program.heardFrom(kClientB);
    }
    // Queues the datagram and returns; nothing is handled until the clock runs. The delay counts
    // from the current fake time, so several calls in a row lay out a timeline.
    void receive(const QString& text, const QString& from, qint64 delayMs = 0) {
        fake.network.deliver(toWire(text), from, delayMs);
    }
    // Lets events run until none is left, with ten minutes as the limit, so a test may end much
    // earlier on the clock. The result holds everything sent to anyone since the list was last
    // cleared, not just what this run added. Tests that call it twice clear the list between the
    // calls or look at the last entry.
    QStringList run() {
        fake.time.runUntilIdle(qint64{10} * 60 * 1000);
        return fake.network.sentTexts();
    }
    QStringList sentTo(const QString& ip) const { return fake.network.sentTo(ip); }

    FakeRuntime fake;
    bool simulated;  // the simulation must stand behind the runtime before the program uses it
    WiredServer program{fake.runtime()};
};

// A server copy on the scripted remote access service, whose phonebook holds "Office".
struct ScriptedServer {
    // Nothing happens on this backend by itself: a test sets onDial and changes connections,
    // states and failures at chosen times. A change that is not followed by announceChange() has
    // to be found by the server's own looking, and several tests depend on that difference.
    explicit ScriptedServer(bool english = true) {
        program.msg = loadMessages(english);
        program.statusWindow();
        fake.network.bound = true;
        fake.backend.addEntry("Office");
        program.heardFrom(kClientA);
        program.heardFrom(kClientB);
    }

    FakeRuntime fake;
    WiredServer program{fake.runtime()};
};

}  // namespace

class ServerTest : public QObject {
    Q_OBJECT
  private slots:
    // Dispatcher.
    void answersShortMessages_data();
    void answersShortMessages();
    void senderFilterComparesCharacters_data();
    void senderFilterComparesCharacters();
    void serverIgnoresWhatOnlyClientsReceive_data();
    void serverIgnoresWhatOnlyClientsReceive();
    void canclosDuringARequestLeavesTheServerServing();
    void incorrectCommandIsCutTo255Characters_data();
    void incorrectCommandIsCutTo255Characters();
    void oneIncorrectCommandBoxAtATime();
    void incorrectCommandsRightAfterABoxAreCounted();

    // Connect requests.
    void connectReportsEveryStateChange();
    void connectWhileUpAnswersAlreadyActive();
    void connectToAnUnknownEntry_data();
    void connectToAnUnknownEntry();
    void connectThatNeverComesUpFailsAfterAMinute();
    void connectThatDropsEndsAsDisconnected();
    void connectFollowsTheServiceAsItAnnounces();
    void connectAcrossMidnightRunsItsFullTime_data();
    void connectAcrossMidnightRunsItsFullTime();
    void connectCutsTheEntryTo255Characters();
    void nestedRequestsAnswerTheirOwnSenders();
    void dialIsOverWithItsConnectedState();
    void oneDialAtATime();
    void failedDialEndsAtOnce_data();
    void failedDialEndsAtOnce();
    void hangUpDuringADialEndsItAtOnce_data();
    void hangUpDuringADialEndsItAtOnce();
    void hangUpRightAfterConnectedSendsNothingMoreForTheDial();
    void dialsBeyondTheLimitAreRefused();
    void failuresBackOffAndAreReportedOnce();

    // Disconnect requests.
    void disconnectWithoutConnection();
    void disconnectAfterTheCountdown();
    void disconnectOfABusyLineIsDenied();
    void secondDisconnectDuringTheDialogIsDenied();

    // Proof of return.
    void requestsWaitForTheSendersReady_data();
    void requestsWaitForTheSendersReady();
    void waitingRequestsAreBounded();
    void secureSessionsAreServedAtOnce();
};

// The box column is empty where no box may appear. Commands match in exact case and, for "ping",
// in full length, so "PING" and "pingpong" are both incorrect commands and get a box on the server
// but no reply to the sender.
void ServerTest::answersShortMessages_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("messageBox");
    QTest::addColumn<bool>("serverReady");
    const QStringList none;
    QTest::newRow("ping") << "ping" << QStringList{"ready"} << "" << false;
    QTest::newRow("ready") << "ready" << none << "" << true;
    QTest::newRow("ping with more is no ping")
        << "pingpong" << none << "pingpong = incorrect Command got from 192.168.0.7" << false;
    QTest::newRow("empty datagram")
        << "" << none << " = incorrect Command got from 192.168.0.7" << false;
    QTest::newRow("head in other case")
        << "PING" << none << "PING = incorrect Command got from 192.168.0.7" << false;
    QTest::newRow("markup stays text")
        << "<b>x</b>" << none << "<b>x</b> = incorrect Command got from 192.168.0.7" << false;
}

void ServerTest::answersShortMessages() {
    QFETCH(QString, text);
    QFETCH(QStringList, replies);
    QFETCH(QString, messageBox);
    QFETCH(bool, serverReady);

    Server server;
    server.receive(text, kClientA);
    QCOMPARE(server.run(), replies);
    // The same list is expected from all traffic and from the traffic to the sender, which rules
    // out a reply to anybody else.
    QCOMPARE(server.sentTo(kClientA), replies);
    QCOMPARE(server.program.readyHeard, serverReady);
    if (messageBox.isEmpty()) {
        QVERIFY(server.fake.messageBox.shown.empty());
    } else {
        QCOMPARE(server.fake.messageBox.shown.size(), 1u);
        QCOMPARE(server.fake.messageBox.shown[0].text, messageBox);
        QCOMPARE(server.fake.messageBox.shown[0].icon, MessageIcon::None);
    }
}

void ServerTest::senderFilterComparesCharacters_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("inside the prefix") << "192.168.0."
                                       << "192.168.0.7" << true;
    QTest::newRow("outside the prefix") << "192.168.0."
                                        << "192.168.1.7" << false;
    QTest::newRow("characters only") << "192.168.0.1"
                                     << "192.168.0.15" << true;
    QTest::newRow("characters only, three digits") << "192.168.0.1"
                                                   << "192.168.0.123" << true;
    QTest::newRow("shorter sender") << "192.168.0.1"
                                    << "192.168.0" << false;
    QTest::newRow("no prefix") << ""
                               << "10.9.8.7" << true;
    // IPv6 senders are compared as the endpoint writes them: compressed, lower case.
    QTest::newRow("IPv6 inside the prefix") << "2001:db8:1:"
                                            << "2001:db8:1::7" << true;
    QTest::newRow("IPv6 characters only") << "2001:db8:1::1"
                                          << "2001:db8:1::17" << true;
    QTest::newRow("IPv6 outside the prefix") << "2001:db8:2:"
                                             << "2001:db8:1::7" << false;
    QTest::newRow("IPv6 link-local, its zone") << "fe80::"
                                               << "fe80::7%lan0" << true;
}

void ServerTest::senderFilterComparesCharacters() {
    QFETCH(QString, prefix);
    QFETCH(QString, sender);
    QFETCH(bool, accepted);

    Server server;
    server.program.serving.ipFilter = prefix;
    server.receive(QStringLiteral("ping"), sender);
    // Most of these senders were not announced with heardFrom(), yet no "ping" goes out to them:
    // answering a "ping" needs no proof of return. That keeps the expected list at a single
    // "ready" or nothing.
    QCOMPARE(server.run(), accepted ? QStringList{"ready"} : QStringList{});
    StatusWindow& window = server.program.statusWindow();
    // The last sender is noted even when its datagram is dropped.
    QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("txtRem"))->text(), sender);
    // "Text1" is what the field holds before any datagram is accepted, so seeing it shows that the
    // dropped text did not reach the window.
    QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("txtArr"))->text(),
             accepted ? QStringLiteral("ping") : QStringLiteral("Text1"));
}

// These are texts a server sends to its clients. A server that acted on them could be closed, or
// made to show foreign text and states, by any sender the filter lets in.
void ServerTest::serverIgnoresWhatOnlyClientsReceive_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("canclos") << "canclos";
    QTest::newRow("canclos with more") << "canclosXYZ";
    QTest::newRow("message") << "message:Evil";
    QTest::newRow("message without text") << "message";
    QTest::newRow("connected code") << "status:8192";
    QTest::newRow("disconnected code") << "status:8193";
    QTest::newRow("disconnected result") << "status:Disconnected";
    QTest::newRow("uplink") << "uplink:8192:Evil";
    QTest::newRow("entry") << "entry:Evil";
    QTest::newRow("entries") << "entries:1";
    QTest::newRow("online") << "online:3600:1200:56000:1048576:";
    QTest::newRow("quotas") << "quotas:80:Office";
    QTest::newRow("idling") << "idling:5:30";
}

void ServerTest::serverIgnoresWhatOnlyClientsReceive() {
    QFETCH(QString, text);
    Server server;
    // The automatic close would close the endpoint after a result: the server must stay able to
    // hear.
    server.fake.settings.values[QStringLiteral("Kestro/Settings/AutoClose")] = QStringLiteral("1");
    StatusWindow& window = server.program.statusWindow();
    const QString upperBefore = window.upperText();
    server.receive(text, kClientA);
    // The later "ping" proves that the server still hears after the ignored text. Its two seconds
    // of distance leave time for a delayed close to take effect first, and a closed endpoint would
    // then leave the reply list empty.
    server.receive(QStringLiteral("ping"), kClientA, 2000);
    QCOMPARE(server.run(), QStringList{"ready"});
    // Each text is counted once as an ignored client reply and is kept apart from incorrect
    // commands, which is why no message box appears either.
    QCOMPARE(server.program.clientRepliesIgnored, 1u);
    QVERIFY(server.program.statusWindowLoaded());
    QVERIFY(!window.isVisible());
    QCOMPARE(window.upperText(), upperBefore);
    QVERIFY(!server.fake.network.closed);
    QVERIFY(server.fake.messageBox.shown.empty());
}

void ServerTest::canclosDuringARequestLeavesTheServerServing() {
    Server server;
    server.receive(QStringLiteral("connect:Office"), kClientA);
    // At one second the dial is still going, as it needs 1.8 s to come up, so this text is handled
    // inside the waiting connect request. The dial must reach 8192 all the same, and the sender
    // gets no answer.
    server.receive(QStringLiteral("canclos"), kClientB, 1000);
    server.run();
    QVERIFY(server.sentTo(kClientA).contains(QStringLiteral("status:8192")));
    QVERIFY(server.program.statusWindowLoaded());
    QVERIFY(!server.fake.network.closed);
    QVERIFY(server.sentTo(kClientB).isEmpty());
}

// The limit is inclusive: 255 characters are shown unchanged, and from 256 on the first 255 are
// followed by one ellipsis character. 65507 is the largest payload of a UDP datagram over IPv4,
// 65535 less 20 bytes of IP header and 8 of UDP header.
void ServerTest::incorrectCommandIsCutTo255Characters_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("shown");
    QTest::newRow("255 characters stay whole") << 255 << QString(255, 'x');
    QTest::newRow("256 characters are cut") << 256 << QString(255, 'x') + QChar(0x2026);
    QTest::newRow("the largest datagram is cut") << 65507 << QString(255, 'x') + QChar(0x2026);
}

void ServerTest::incorrectCommandIsCutTo255Characters() {
    QFETCH(int, length);
    QFETCH(QString, shown);
    Server server;
    server.receive(QString(length, 'x'), kClientA);
    server.run();
    QCOMPARE(server.fake.messageBox.shown.size(), 1u);
    QCOMPARE(server.fake.messageBox.shown[0].text,
             shown + QStringLiteral(" = incorrect Command got from 192.168.0.7"));
}

void ServerTest::oneIncorrectCommandBoxAtATime() {
    Server server;
    // The box stays open for ten seconds; events keep flowing meanwhile.
    server.fake.messageBox.onShow = [&server] { waitMs(server.fake.time, 10000); };
    // The 500 texts arrive 10 ms apart, the last at 4990 ms, so all but the first fall into the
    // ten seconds in which its box is open. They are counted instead of queued for a box of their
    // own: one shown, 499 not shown.
    for (int i = 0; i < 500; ++i)
        server.receive(QStringLiteral("junk %1").arg(i), kClientB, qint64{i} * 10);
    server.receive(QStringLiteral("ping"), kClientA, 2000);
    server.run();
    QCOMPARE(server.fake.messageBox.shown.size(), 1u);
    QCOMPARE(server.fake.messageBox.shown[0].text,
             QStringLiteral("junk 0 = incorrect Command got from 192.168.0.8"));
    QCOMPARE(server.program.incorrectCommandsNotShown(), quint64{499});
    // Other datagrams are served while the box is open.
    QCOMPARE(server.sentTo(kClientA), QStringList{"ready"});
}

void ServerTest::incorrectCommandsRightAfterABoxAreCounted() {
    // Without a display a box closes at once; one a second at most reaches the user.
    Server server;
    // The second is measured from the last box shown, not from the last arrival. 400 and 999 fall
    // within a second of the box at 0; 1000 is exactly one second later and is shown; 1500 falls
    // within a second of that one, and 2500 is clear of it. Three boxes and three counted texts
    // result.
    for (const int atMs : {0, 400, 999, 1000, 1500, 2500})
        server.receive(QStringLiteral("junk at %1").arg(atMs), kClientB, atMs);
    server.run();
    QStringList shown;
    // The first three words, such as "junk at 1000", identify the arrival without the rest of the
    // box text.
    for (const auto& box : server.fake.messageBox.shown)
        shown << box.text.section(' ', 0, 2);
    QCOMPARE(shown, (QStringList{"junk at 0", "junk at 1000", "junk at 2500"}));
    QCOMPARE(server.program.incorrectCommandsNotShown(), quint64{3});
}

void ServerTest::connectReportsEveryStateChange() {
    Server server;
    server.receive(QStringLiteral("connect:Office"), kClientA);
    // The launch of the dialer is reported as 2; then every state the connection passes through
    // once, as the service announces it (the first, 0, is where every dial starts).
    QCOMPARE(server.run(),
             (QStringList{"message:Connecting with 'Office'", "status:2", "status:1", "status:2",
                          "status:3", "status:5", "status:14", "status:8192"}));
    // All eight replies went to the client that asked, so nobody else hears of the dial.
    QCOMPARE(server.sentTo(kClientA).size(), 8);
    // Sent when the step happened (1.8 s after the dial), not at the next poll.
    QCOMPARE(server.fake.network.sent.back().atMs, qint64{1800});
}

void ServerTest::connectFollowsTheServiceAsItAnnounces() {
    // A service that announces each change: states that last a millisecond are reported once
    // each and in order, the end comes when the service tells, not at the next look.
    struct Change {
        // Counted from the moment of the dial, which is also time zero here because the request is
        // delivered without a delay.
        qint64 atMs;
        std::optional<quint32> state;  // nullopt: the connection leaves the list
        // Set together with a missing state: the backend then also knows a reason for the end.
        bool failure = false;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
        QStringList replies;
        qint64 lastSentAtMs;
    };
    const QString failed = QStringLiteral("status:Connection failed");
    // The cases differ in what a client hears before the failure text. If a connection was listed,
    // 8193 comes first, even when the service never showed that state, as in the third case. If
    // nothing was listed, as in the second, the failure follows the launch directly. In the fourth
    // the service shows 8193 itself, and it is not repeated when the connection goes.
    const std::vector<Case> cases{
        {"up within ten milliseconds",
         {{5, 1}, {6, 2}, {7, 5}, {8, 14}, {9, 8192}},
         {"status:2", "status:1", "status:2", "status:5", "status:14", "status:8192"},
         9},
        {"refused before a connection appears", {{4, std::nullopt, true}}, {"status:2", failed}, 4},
        {"device fails after the connection appeared",
         {{3, 1}, {4, 2}, {30, std::nullopt, true}},
         {"status:2", "status:1", "status:2", "status:8193", failed},
         30},
        {"line ends and goes without a failure",
         {{3, 2}, {20, 8193}, {25, std::nullopt}},
         {"status:2", "status:2", "status:8193", failed},
         25},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        FakeRuntime& fake = server.fake;
        fake.backend.onDial = [&](const QByteArray&) {
            for (const Change& change : c.changes) {
                fake.time.post(change.atMs, [&fake, change] {
                    // The first state of a case creates the connection, and later ones overwrite
                    // the state under the same handle 7. In the first case, 1 at 5 ms creates it
                    // and 2 at 6 ms changes it.
                    if (change.state && fake.backend.connections.isEmpty())
                        fake.backend.addConnection(7, "Office", *change.state);
                    else if (change.state)
                        fake.backend.states[7] = *change.state;
                    else
                        fake.backend.hangUp(7);
                    // The reason is stored before the change is announced, because the server
                    // reacts to the announcement and has to find the failure already there.
                    if (change.failure)
                        fake.backend.dialFailures["Office"] = QStringLiteral("refused");
                    fake.backend.announceChange();
                });
            }
        };
        fake.network.deliver("connect:Office", kClientA);
        fake.time.runUntilIdle();
        QStringList expected{"message:Connecting with 'Office'"};
        expected << c.replies;
        // The case name goes into the failure text, since all cases share these lines and a plain
        // comparison would not tell which one broke.
        QVERIFY2(
            fake.network.sentTexts() == expected,
            qPrintable(QString::fromLatin1(c.name) + ": " + fake.network.sentTexts().join(',')));
        QVERIFY2(fake.network.sent.back().atMs == c.lastSentAtMs, c.name);
    }
}

void ServerTest::connectWhileUpAnswersAlreadyActive() {
    Server server;
    server.receive(QStringLiteral("connect:Office"), kClientA);
    server.run();
    server.fake.network.sent.clear();
    // Asking for the active entry or for another one gets the same answer, and it names the entry
    // that is up. "Home" is therefore not dialed while "Office" holds the line.
    for (const QString& entry : {QStringLiteral("Office"), QStringLiteral("Home")}) {
        // An earlier answer counts for five minutes. Renewing it keeps a "ping" out of the
        // expected list however far the previous run moved the clock.
        server.program.heardFrom(kClientB);
        server.receive(QStringLiteral("connect:") + entry, kClientB);
        QCOMPARE(server.run(), QStringList{"message:'Office'  already active"});
        server.fake.network.sent.clear();
    }
}

// The first message repeats the name as it was asked for, before the lookup. No "status:2"
// follows, because the dialer is not launched for a name that is not in the phonebook. Names are
// compared in exact case, so "office" does not find "Office", and an empty name is looked up like
// any other.
void ServerTest::connectToAnUnknownEntry_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QStringList>("replies");
    QTest::newRow("unknown") << "connect:Nowhere" << true
                             << QStringList{"message:Connecting with 'Nowhere'",
                                            "status:No such connection found"};
    QTest::newRow("other case") << "connect:office" << true
                                << QStringList{"message:Connecting with 'office'",
                                               "status:No such connection found"};
    QTest::newRow("empty entry") << "connect:" << true
                                 << QStringList{"message:Connecting with ''",
                                                "status:No such connection found"};
    QTest::newRow("German server")
        << "connect:Nowhere" << false
        << QStringList{"message:Verbinden mit 'Nowhere'", "status:Verbindung existiert nicht"};
}

void ServerTest::connectToAnUnknownEntry() {
    QFETCH(QString, request);
    QFETCH(bool, english);
    QFETCH(QStringList, replies);
    Server server(SimBackend::builtInPhonebook(), english);
    server.receive(request, kClientA);
    QCOMPARE(server.run(), replies);
}

void ServerTest::connectThatNeverComesUpFailsAfterAMinute() {
    Server server("Broken\tnone\n");
    server.receive(QStringLiteral("connect:Broken"), kClientA);
    // No 8193 comes before the failure, because no connection was ever listed that could have
    // ended.
    QCOMPARE(server.run(), (QStringList{"message:Connecting with 'Broken'", "status:2",
                                        "status:Connection failed"}));
    // 0.5 + 1 s of looking, then 60 s of polling, all of it in waits that handle events.
    QVERIFY(server.fake.time.nowMs() > 61500);
    QVERIFY(server.fake.time.nowMs() < 62000);
    QVERIFY(server.fake.time.sleeps.empty());
}

void ServerTest::connectThatDropsEndsAsDisconnected() {
    // Each item is a state and the milliseconds after the dial at which it begins; "gone" takes
    // the connection off the list. Here 8193 is reported at 900, and the failure comes 300 ms
    // later with the removal.
    Server server("Flaky\t1@0,2@200,8193@900,gone@1200\n");
    server.receive(QStringLiteral("connect:Flaky"), kClientA);
    // 8193 does not end the polling; the connection leaving the list does. It is never reported
    // as 0, which the client would show as a cancelled dial.
    QCOMPARE(server.run(), (QStringList{"message:Connecting with 'Flaky'", "status:2", "status:1",
                                        "status:2", "status:8193", "status:Connection failed"}));
    QCOMPARE(server.fake.network.sent.back().atMs, qint64{1200});
}

// The rows put a date change or a clock step inside a running dial. A limit kept as time of day
// would go wrong here: a minute after 23:59:30 is 00:00:30, which is smaller than the start. The
// lower bounds are 4000 ms, when "Late" reaches 8192, and 61500 ms, which is 0.5 s and 1 s of
// looking plus 60 s of polling.
void ServerTest::connectAcrossMidnightRunsItsFullTime_data() {
    QTest::addColumn<QByteArray>("phonebook");
    QTest::addColumn<QTime>("localStart");  // the wall clock when the request arrives
    QTest::addColumn<qint64>("stepMs");     // the wall clock is set by this much 1 s in; 0: not
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<qint64>("endsAfterMs");  // the last reply comes at least this late

    const QStringList connects{"message:Connecting with 'Late'", "status:2", "status:1", "status:3",
                               "status:8192"};
    const QStringList fails{"message:Connecting with 'Broken'", "status:2",
                            "status:Connection failed"};
    const QByteArray late("Late\t1@0,3@2000,8192@4000\n");
    const QByteArray broken("Broken\tnone\n");
    QTest::newRow("connects after midnight")
        << late << QTime(23, 59, 59) << qint64{0} << connects << qint64{4000};
    QTest::newRow("connects after the clock was set back")
        << late << QTime(12, 0) << qint64{-3600000} << connects << qint64{4000};
    // The time limit is a minute of dialing, whatever the wall clock does meanwhile.
    QTest::newRow("fails a minute after a start before midnight")
        << broken << QTime(23, 59, 30) << qint64{0} << fails << qint64{61500};
    QTest::newRow("fails a minute after the clock was set back")
        << broken << QTime(12, 0) << qint64{-3600000} << fails << qint64{61500};
    QTest::newRow("fails a minute after the clock was set forward")
        << broken << QTime(12, 0) << qint64{3600000} << fails << qint64{61500};
}

void ServerTest::connectAcrossMidnightRunsItsFullTime() {
    QFETCH(QByteArray, phonebook);
    QFETCH(QTime, localStart);
    QFETCH(qint64, stepMs);
    QFETCH(QStringList, replies);
    QFETCH(qint64, endsAfterMs);
    Server server(phonebook);
    FakeTimeService& time = server.fake.time;
    // The wall clock is set separately from the running time that orders events and stamps what is
    // sent. The start is read as local time, so 23:59:59 puts local midnight one second into the
    // dial.
    time.setUtcMs(QDateTime(QDate(2026, 12, 14), localStart).toMSecsSinceEpoch());
    if (stepMs != 0)
        time.post(1000, [&time, stepMs] { time.setUtcMs(time.utcMs() + stepMs); });
    // The entry name is the phonebook text up to its first tab, "Late" or "Broken", so a row does
    // not have to state it twice.
    server.receive(QStringLiteral("connect:") + phonebook.left(phonebook.indexOf('\t')), kClientA);
    QCOMPARE(server.run(), replies);
    QVERIFY2(server.fake.network.sent.back().atMs >= endsAfterMs,
             qPrintable(QString::number(server.fake.network.sent.back().atMs)));
}

void ServerTest::connectCutsTheEntryTo255Characters() {
    // The phonebook holds a name of exactly 255 characters and the request asks for 300. The
    // lookup succeeds only if the name is cut before it is compared, and the first message must
    // show the cut name too.
    const QByteArray name(255, 'n');
    Server server(name + '\n');
    server.receive(QStringLiteral("connect:") + QString(300, QLatin1Char('n')), kClientA);
    const QStringList sent = server.run();
    QCOMPARE(sent.first(),
             QStringLiteral("message:Connecting with '") + QString::fromLatin1(name) + '\'');
    QCOMPARE(sent.last(), QStringLiteral("status:8192"));
}

void ServerTest::nestedRequestsAnswerTheirOwnSenders() {
    Server server;
    server.receive(QStringLiteral("connect:Office"), kClientA);
    // The dial's handler is in one of its waits at 700 ms, and the reply must go to the sender of
    // the "ping" and not to the client whose request is still open.
    server.receive(QStringLiteral("ping"), kClientB, 700);
    // Served completely inside the running connect request, countdown included.
    server.receive(QStringLiteral("disconnect"), kClientB, 900);
    server.run();
    QCOMPARE(server.sentTo(kClientB), (QStringList{"ready", "status:Disconnected"}));
    const QStringList toA = server.sentTo(kClientA);
    QCOMPARE(toA.first(), QStringLiteral("message:Connecting with 'Office'"));
    // The first request resumes and sees its connection gone: the line has ended, and the dial
    // fails at once.
    QCOMPARE(toA.mid(toA.size() - 2), (QStringList{"status:8193", "status:Connection failed"}));
    // The disconnect starts at 900 ms and takes about 0.5 s of checking and 5 s of countdown, so
    // it ends near 6.4 s. The dial's loop stands still beneath it and cannot report 8192
    // meanwhile; once it resumes it must stop at once instead of using up its minute.
    QVERIFY(server.fake.time.nowMs() < 10000);
    QVERIFY(!toA.contains(QStringLiteral("ready")));
}

void ServerTest::dialIsOverWithItsConnectedState() {
    ScriptedServer server;
    FakeRuntime& fake = server.fake;
    fake.backend.onDial = [&fake](const QByteArray&) {
        fake.backend.addConnection(7, "Office", 2);
    };
    // The loop sees 8192, and the state falls back 100 ms later: the dial was over with its
    // 8192, and nothing more is sent for it.
    fake.time.post(550, [&fake] { fake.backend.states[7] = 8192; });
    fake.time.post(650, [&fake] { fake.backend.states[7] = 8193; });
    fake.network.deliver("connect:Office", kClientA);
    fake.time.runUntilIdle();
    QCOMPARE(fake.network.sentTexts(), (QStringList{"message:Connecting with 'Office'", "status:2",
                                                    "status:2", "status:8192"}));
    // One entry in the list shows that the fall back to 8193 did not lead to a second dial.
    QCOMPARE(fake.backend.dials, QList<QByteArray>{"Office"});
}

// The dial of "Slow" never lists a connection, so it stays open for the full minute and everything
// sent in the first seven seconds falls into its waits. That covers the case where a dial is
// running but nothing is active yet.
void ServerTest::oneDialAtATime() {
    Server server("Slow\tnone\nOffice\n");
    server.receive(QStringLiteral("connect:Slow"), kClientA);
    // Requests during the dial's waits, for the same entry and another, and a storm of them.
    server.receive(QStringLiteral("connect:Office"), kClientB, 300);
    // The storm covers 1000 to 2999 ms, one request per millisecond, as i stays below 2000. With
    // the one at 300 ms that makes 2001 refusals, and the "ready" at the end brings the client's
    // total to 2002.
    for (int i = 0; i < 2000; ++i)
        server.receive(QStringLiteral("connect:Slow"), kClientB, 1000 + i % 5000);
    server.receive(QStringLiteral("ping"), kClientB, 7000);
    server.run();

    const QStringList all = server.fake.network.sentTexts();
    QCOMPARE(all.count(QStringLiteral("message:Connecting with 'Slow'")), 1);
    QCOMPARE(all.count(QStringLiteral("status:2")), 1);
    const QStringList toB = server.sentTo(kClientB);
    QCOMPARE(toB.size(), 2002);
    // The refusal names the entry being dialed, even to the request that asked for "Office".
    QCOMPARE(toB.count(QStringLiteral("message:'Slow'  already active")), 2001);
    QCOMPARE(toB.last(), QStringLiteral("ready"));
    const QStringList toA = server.sentTo(kClientA);
    QCOMPARE(toA.first(), QStringLiteral("message:Connecting with 'Slow'"));
    QCOMPARE(toA.last(), QStringLiteral("status:Connection failed"));
    // A refused request returns at once, so the storm does not pile up levels or fill the waiting
    // queue.
    QCOMPARE(server.program.link.nestedDispatch().dropped(), quint64{0});

    // After the dial a new request dials again.
    server.fake.network.sent.clear();
    server.receive(QStringLiteral("connect:Office"), kClientB);
    QCOMPARE(server.run().last(), QStringLiteral("status:8192"));
    QCOMPARE(server.sentTo(kClientB).first(), QStringLiteral("message:Connecting with 'Office'"));
}

// The text of a failure reaches the server's own message box, while the client gets the general
// result. With the connection listed first, the client also hears its state 3 and then 8193, since
// a listed connection has ended.
void ServerTest::failedDialEndsAtOnce_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("listedFirst");  // the connection appears before the dial fails
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("box");
    const QString reason = QStringLiteral("pppd exit status 8: the connect script failed");
    QTest::newRow("before the connection appears")
        << true << false
        << QStringList{"message:Connecting with 'Office'", "status:2", "status:Connection failed"}
        << "Dialing 'Office' failed: " + reason;
    QTest::newRow("after it was listed")
        << true << true
        << QStringList{"message:Connecting with 'Office'", "status:2", "status:3", "status:8193",
                       "status:Connection failed"}
        << "Dialing 'Office' failed: " + reason;
    QTest::newRow("German server")
        << false << false
        << QStringList{"message:Verbinden mit 'Office'", "status:2",
                       "status:Verbindung ist fehlgeschlagen"}
        << QStringLiteral("W\u00e4hlen von 'Office' ist fehlgeschlagen: ") + reason;
}

void ServerTest::failedDialEndsAtOnce() {
    QFETCH(bool, english);
    QFETCH(bool, listedFirst);
    QFETCH(QStringList, replies);
    QFETCH(QString, box);
    ScriptedServer server{english};
    FakeRuntime& fake = server.fake;
    fake.backend.addEntry("Home");
    // A failure of another entry is not this request's.
    fake.backend.dialFailures["Home"] = QStringLiteral("not this one");
    // None of these steps is announced, so the server finds them by polling. State 3 at 300 ms is
    // there at the first look after 0.5 s, and the failure at 1700 ms has to be noticed before
    // 2500 ms.
    fake.backend.onDial = [&](const QByteArray&) {
        if (listedFirst)
            fake.time.post(300, [&fake] { fake.backend.addConnection(7, "Office", 3); });
        fake.time.post(1700, [&fake] {
            fake.backend.connections.clear();
            fake.backend.states.clear();
            fake.backend.dialFailures["Office"] =
                QStringLiteral("pppd exit status 8: the connect script failed");
        });
    };
    // Records how many datagrams had gone out when the box opened. If this equals the final
    // number, the box held no reply back; a box that waits for the user would otherwise delay the
    // client's result.
    std::size_t sentWhenShown = 0;
    fake.messageBox.onShow = [&] { sentWhenShown = fake.network.sent.size(); };
    fake.network.deliver("connect:Office", kClientA);
    fake.time.runUntilIdle();

    QCOMPARE(fake.network.sentTexts(), replies);
    // Long before the minute is over; the reason is shown once, after the reply went out.
    QVERIFY(fake.network.sent.back().atMs < 2500);
    QCOMPARE(fake.messageBox.shown.size(), 1u);
    QCOMPARE(fake.messageBox.shown[0].text, box);
    QCOMPARE(sentWhenShown, fake.network.sent.size());
    QVERIFY(fake.backend.dialFailures.contains("Home"));
    // The server must ask for the failure of the entry it dialed and no other. Asking for "Home"
    // could show a foreign reason or use up a failure that belongs to another request.
    QVERIFY(!fake.backend.failureQueries.contains("Home"));
}

void ServerTest::disconnectWithoutConnection() {
    Server server;
    server.receive(QStringLiteral("disconnect"), kClientA);
    // Neither a countdown nor a dialog is involved when nothing is active; the answer is the whole
    // effect.
    QCOMPARE(server.run(), QStringList{"status:No active connection found"});
}

void ServerTest::disconnectAfterTheCountdown() {
    Server server;
    server.receive(QStringLiteral("connect:Office"), kClientA);
    server.run();
    server.fake.network.sent.clear();
    // Minutes later: the clients answered a ping again meanwhile.
    server.program.heardFrom(kClientA);
    server.program.heardFrom(kClientB);
    server.receive(QStringLiteral("disconnect"), kClientA);
    QCOMPARE(server.run(), QStringList{"status:Disconnected"});
    // The reply alone could be wrong, so the simulation is asked whether the line is really down.
    // The trace then shows that the dialog appeared and that the hang-up was its last step.
    QVERIFY(server.fake.simulation().activeConnections().isEmpty());
    const QStringList& trace = server.fake.trace.lines;
    QVERIFY(trace.contains(QStringLiteral("hangup: shown")));
    QCOMPARE(trace.last(), QStringLiteral("hangup: ok"));
}

void ServerTest::disconnectOfABusyLineIsDenied() {
    Server server("Office\t\t100000\n");
    server.receive(QStringLiteral("connect:Office"), kClientA);
    server.run();
    server.fake.network.sent.clear();
    // Minutes later: the clients answered a ping again meanwhile.
    server.program.heardFrom(kClientA);
    server.program.heardFrom(kClientB);
    server.receive(QStringLiteral("disconnect"), kClientA);
    // The activity check comes before the dialog, so a busy line is refused without "hangup:
    // shown" in the trace, and the connection stays up.
    QCOMPARE(server.run(), QStringList{"status:Disconnect denied"});
    QCOMPARE(server.fake.simulation().activeConnections().size(), 1);
    QVERIFY(!server.fake.trace.lines.contains(QStringLiteral("hangup: shown")));
}

void ServerTest::secondDisconnectDuringTheDialogIsDenied() {
    Server server;
    server.receive(QStringLiteral("connect:Office"), kClientA);
    server.run();
    server.fake.network.sent.clear();
    // Minutes later: the clients answered a ping again meanwhile.
    server.program.heardFrom(kClientA);
    server.program.heardFrom(kClientB);
    server.receive(QStringLiteral("disconnect"), kClientA);
    // Two seconds later the first request is past its 0.5 s check and inside the 5 s countdown.
    // The second request is handled within that wait and must not open another dialog or shorten
    // the countdown of the first.
    server.receive(QStringLiteral("disconnect"), kClientB, 2000);
    server.run();
    QCOMPARE(server.sentTo(kClientB), QStringList{"status:Disconnect denied"});
    QCOMPARE(server.sentTo(kClientA), QStringList{"status:Disconnected"});
    QCOMPARE(server.fake.trace.lines.count(QStringLiteral("hangup: shown")), 1);
    // The refusal went out at once, before the first request was answered.
    QCOMPARE(server.fake.network.sentTexts().first(), QStringLiteral("status:Disconnect denied"));
}

void ServerTest::hangUpDuringADialEndsItAtOnce_data() {
    QTest::addColumn<QByteArray>("phonebook");
    QTest::addColumn<QStringList>("toDisconnecter");
    QTest::addColumn<QStringList>("toDialer");
    // A positive value is both the time at which the disconnect arrives and the time at which it
    // must be answered. -1 means that a check and a countdown lie between; the request then
    // arrives at 1000 ms and just the limit of ten seconds is checked.
    QTest::addColumn<qint64>("endsAtMs");
    // Nothing listed yet: the dial is cancelled at once, without check or countdown.
    QTest::newRow("before the connection is listed")
        << QByteArray("Dead\tnone\n") << QStringList{"status:Disconnected"}
        << QStringList{"message:Connecting with 'Dead'", "status:2", "status:Connection failed"}
        << qint64{1000};
    // At 200 ms the server has not yet looked for the connection, as its first look comes after
    // 0.5 s. The cancel must not wait for that look.
    QTest::newRow("first look not yet over")
        << QByteArray("Dead\tnone\n") << QStringList{"status:Disconnected"}
        << QStringList{"message:Connecting with 'Dead'", "status:2", "status:Connection failed"}
        << qint64{200};
    // Listed: the line-activity check (0.5 s) and the countdown (5 s), then the hang-up ends
    // the dial in the same moment.
    QTest::newRow("listed, never connecting")
        << QByteArray("Dead\t2@0\n") << QStringList{"status:Disconnected"}
        << QStringList{"message:Connecting with 'Dead'", "status:2", "status:2", "status:8193",
                       "status:Connection failed"}
        << qint64{-1};
}

void ServerTest::hangUpDuringADialEndsItAtOnce() {
    QFETCH(QByteArray, phonebook);
    QFETCH(QStringList, toDisconnecter);
    QFETCH(QStringList, toDialer);
    QFETCH(qint64, endsAtMs);
    Server server(phonebook);
    const qint64 disconnectAtMs = endsAtMs > 0 ? endsAtMs : 1000;
    server.receive(QStringLiteral("connect:Dead"), kClientA);
    server.receive(QStringLiteral("disconnect"), kClientB, disconnectAtMs);
    // Arrives one millisecond after the disconnect, while the hang-up may still be counting down.
    // The loop further down requires its answer in that same millisecond, which fails if the
    // handler blocks the events.
    server.receive(QStringLiteral("ping"), kClientB, disconnectAtMs + 1);
    server.run();
    QCOMPARE(server.sentTo(kClientA), toDialer);
    // Served at once, whatever the dial and the countdown are doing.
    QStringList toB = server.sentTo(kClientB);
    // Takes out the one "ready" and checks its count in the same step, so the remaining list holds
    // just the answer to the disconnect.
    QCOMPARE(toB.removeAll(QStringLiteral("ready")), 1);
    QCOMPARE(toB, toDisconnecter);
    const auto& sent = server.fake.network.sent;
    for (const auto& datagram : sent) {
        if (datagram.data == QByteArray("ready"))
            QCOMPARE(datagram.atMs, disconnectAtMs + 1);
    }
    // The dialer's result goes out with the disconnecter's, long before the minute is over.
    qint64 answeredAtMs = -1;
    qint64 failedAtMs = -1;
    for (const auto& datagram : sent) {
        if (datagram.data == QByteArray("status:Disconnected"))
            answeredAtMs = datagram.atMs;
        if (datagram.data == QByteArray("status:Connection failed"))
            failedAtMs = datagram.atMs;
    }
    if (endsAtMs > 0)
        QCOMPARE(answeredAtMs, endsAtMs);
    // For the listed row both come near 6500 ms: 1000 for the arrival, 500 for the check and 5000
    // for the countdown.
    QCOMPARE(failedAtMs, answeredAtMs);
    QVERIFY(failedAtMs < 10000);
    QVERIFY(server.fake.simulation().activeConnections().isEmpty());
    // A cancelled dial is no failure of the entry: the next dial is not held back.
    server.fake.network.sent.clear();
    server.receive(QStringLiteral("connect:Dead"), kClientA);
    server.receive(QStringLiteral("disconnect"), kClientA, 700);
    server.run();
    // A real failure would make this request get "Dial refused" for some seconds. The second
    // disconnect at 700 ms ends the new dial, so the test does not wait out another minute.
    QCOMPARE(server.sentTo(kClientA).first(), QStringLiteral("message:Connecting with 'Dead'"));
}

void ServerTest::hangUpRightAfterConnectedSendsNothingMoreForTheDial() {
    Server server;
    // Clients that answer at once: B hangs up the moment A's dial reports 8192, and A dials
    // again the moment B hears that the line is down.
    bool hungUp = false;
    bool redialed = false;
    // Called while the server is sending, so the new request is queued at the very moment the
    // reply goes out and arrives before the sending handler has had time to clean up later. The
    // two flags let each reaction happen once; without them every repeated 8192 would cause
    // another hang-up.
    server.fake.network.onSent = [&](const FakeNetwork::Sent& sent) {
        if (!hungUp && sent.to == kClientA && sent.data == "status:8192") {
            hungUp = true;
            server.receive(QStringLiteral("disconnect"), kClientB);
        } else if (!redialed && sent.to == kClientB && sent.data == "status:Disconnected") {
            redialed = true;
            server.receive(QStringLiteral("connect:Office"), kClientA);
        }
    };
    server.receive(QStringLiteral("connect:Office"), kClientA);
    server.run();
    QVERIFY(hungUp && redialed);
    QCOMPARE(server.sentTo(kClientB), QStringList{"status:Disconnected"});
    // The first dial was over with its 8192: no failure after it, and the second dial is no
    // "already active" of the first.
    const QStringList dial{"message:Connecting with 'Office'",
                           "status:2",
                           "status:1",
                           "status:2",
                           "status:3",
                           "status:5",
                           "status:14",
                           "status:8192"};
    // The full sequence twice, in order. A late failure of the first dial would appear between the
    // two halves, and a dial still marked as running would replace the second half with a refusal.
    QCOMPARE(server.sentTo(kClientA), dial + dial);
}

// The five requests come about a minute apart. A dials at 0 and 1 and is refused at 2, because its
// limit of two is reached. B dials at 3 as the third dial in total and is refused at 4. Each
// language gets a fresh server, so the counts start at zero again.
void ServerTest::dialsBeyondTheLimitAreRefused() {
    // Each dial connects at once and the line goes 300 ms later, so the next one may dial.
    for (const bool english : {true, false}) {
        Server server("Blip\t8192@0,gone@300\n", english);
        DialLimitSettings limits;
        limits.perAddress = 2;
        limits.total = 3;
        // Set after the server is built and before the first request, so all dials below are
        // counted against the small limits.
        server.program.uplinkServer.dialLimiter.setSettings(limits);
        for (const QString& from : {kClientA, kClientA, kClientA, kClientB, kClientB}) {
            server.receive(QStringLiteral("connect:Blip"), from);
            server.run();
            server.fake.time.advance(60000);
        }
        // Only a dial counts: unknown entries are answered as always.
        server.receive(QStringLiteral("connect:Nowhere"), kClientA);
        server.run();
        const QString connecting = english ? QStringLiteral("message:Connecting with 'Blip'")
                                           : QStringLiteral("message:Verbinden mit 'Blip'");
        const QStringList toA = server.sentTo(kClientA);
        QCOMPARE(toA.count(connecting), 2);
        // The third from A: its own limit, until the first of its two leaves the hour.
        QCOMPARE(toA.at(6), english ? QStringLiteral("message:Dial refused: too many dials from "
                                                     "192.168.0.7; try again in 58 min")
                                    : QStringLiteral("message:W\u00e4hlen abgewiesen: zu viele "
                                                     "W\u00e4hlversuche von 192.168.0.7; erneut "
                                                     "versuchen in 58 min"));
        QCOMPARE(toA.last(), english ? QStringLiteral("status:No such connection found")
                                     : QStringLiteral("status:Verbindung existiert nicht"));
        const QStringList toB = server.sentTo(kClientB);
        QCOMPARE(toB.first(), connecting);
        // The second from B: the total of three is used up.
        QCOMPARE(toB.last(), english ? QStringLiteral("message:Dial refused: too many dials; try "
                                                      "again in 56 min")
                                     : QStringLiteral("message:W\u00e4hlen abgewiesen: zu viele "
                                                      "W\u00e4hlversuche; erneut versuchen in 56 "
                                                      "min"));
        QCOMPARE(server.fake.network.sentTexts().count(connecting), 3);
    }
}

void ServerTest::failuresBackOffAndAreReportedOnce() {
    ScriptedServer server;
    FakeRuntime& fake = server.fake;
    // The failure comes 100 ms after the dial and is announced, so the reply goes out at that
    // moment and the hold-back starts from there.
    fake.backend.onDial = [&fake](const QByteArray&) {
        fake.time.post(100, [&fake] {
            fake.backend.dialFailures["Office"] = QStringLiteral("no carrier");
            fake.backend.announceChange();
        });
    };
    // Moves the clock first, then asks and gives the server one second to answer. Every call thus
    // costs afterMs plus 1000 ms of fake time, which the waits below have to be added up with.
    const auto dial = [&fake](qint64 afterMs) {
        fake.time.advance(afterMs);
        fake.network.sent.clear();
        fake.network.deliver("connect:Office", kClientA);
        fake.time.advance(1000);
        return fake.network.sentTexts();
    };
    const QStringList failed{"message:Connecting with 'Office'", "status:2",
                             "status:Connection failed"};
    QCOMPARE(dial(0), failed);
    // The first failure in a row holds the entry back 5 s from its end, the second 10 s.
    QCOMPARE(dial(0), QStringList{"message:Dial refused: 'Office' failed (failures in a row: 1); "
                                  "try again in 5 s"});
    // Asked at 5900 ms, after the hold has ended, so it dials and fails at 6000. The next hold
    // lasts 10 s, until 16000.
    QCOMPARE(dial(3900), failed);
    // Asked at 14900 ms, with 1.1 s left, which is given as 2 s. A refusal does not extend the
    // hold or count as a failure: the next request at 16900 dials again.
    QCOMPARE(dial(8000), QStringList{"message:Dial refused: 'Office' failed (failures in a row: "
                                     "2); try again in 2 s"});
    QCOMPARE(dial(1000), failed);
    // Three failures, one box; the repeats are counted and reported when the window ends.
    QCOMPARE(fake.messageBox.shown.size(), 1u);
    QCOMPARE(fake.messageBox.shown[0].text, QStringLiteral("Dialing 'Office' failed: no carrier"));
    fake.time.runUntilIdle();
    QCOMPARE(fake.messageBox.shown.size(), 2u);
    // The first failure had its box at once. The second and third were held together in one later
    // box, whose count leaves the first one out.
    QCOMPARE(fake.messageBox.shown[1].text,
             QStringLiteral("Dialing 'Office' failed 2 more times: no carrier"));
}

// A request from an unproven sender is kept and answered with a "ping"; the "ready" to that ping
// releases it. This way a forged sender address draws one small datagram instead of replies or a
// dial. The limits are tested from both sides: at 2990 ms a ping is still outstanding and at 3000
// it is not, and proof still holds at 299000 ms but no longer at 300000.
void ServerTest::requestsWaitForTheSendersReady_data() {
    QTest::addColumn<bool>("answersPings");
    QTest::addColumn<QStringList>("arrivals");  // "MS TEXT": TEXT from the newcomer at MS
    QTest::addColumn<QStringList>("replies");   // all that went to the newcomer
    QTest::addColumn<quint64>("dials");
    const QString none = QStringLiteral("status:No active connection found");
    QTest::newRow("a client answers the ping and is served")
        << true << QStringList{"0 disconnect"} << QStringList{"ping", none} << quint64{0};
    QTest::newRow("then it is served at once")
        << true << QStringList{"0 disconnect", "60000 disconnect", "299000 disconnect"}
        << QStringList{"ping", none, none, none} << quint64{0};
    QTest::newRow("after five minutes it is asked again")
        << true << QStringList{"0 disconnect", "300000 disconnect"}
        << QStringList{"ping", none, "ping", none} << quint64{0};
    QTest::newRow("a forged sender's victim gets one ping")
        << false << QStringList{"0 connect:Office", "10 connect:Office", "2990 disconnect"}
        << QStringList{"ping"} << quint64{0};
    QTest::newRow("an unanswered ping is sent again after three seconds")
        << false << QStringList{"0 connect:Office", "3000 connect:Office"}
        << QStringList{"ping", "ping"} << quint64{0};
    QTest::newRow("a ready no ping asked for proves nothing")
        << false << QStringList{"0 ready", "10 disconnect"} << QStringList{"ping"} << quint64{0};
    QTest::newRow("a ready three seconds late proves nothing")
        << false << QStringList{"0 connect:Office", "3000 ready", "3010 disconnect"}
        << QStringList{"ping", "ping"} << quint64{0};
    // One request per sender is kept. The disconnect replaces the connect, so the "ready" releases
    // the disconnect alone and the dial count stays at zero.
    QTest::newRow("the newest request waits in place of the one before")
        << false << QStringList{"0 connect:Office", "10 disconnect", "20 ready"}
        << QStringList{"ping", none} << quint64{0};
    // What the wire cannot tell apart: a "ready" forged while the ping is outstanding.
    QTest::newRow("a ready during the ping serves the request")
        << false << QStringList{"0 connect:Office", "20 ready"}
        << QStringList{"ping",       "message:Connecting with 'Office'",
                       "status:2",   "status:1",
                       "status:2",   "status:3",
                       "status:5",   "status:14",
                       "status:8192"}
        << quint64{1};
}

void ServerTest::requestsWaitForTheSendersReady() {
    QFETCH(bool, answersPings);
    QFETCH(QStringList, arrivals);
    QFETCH(QStringList, replies);
    QFETCH(quint64, dials);
    Server server;
    // The automatic answer is switched off in the rows that bring their own "ready" or expect
    // none; otherwise the fake peer would prove the sender by itself.
    server.fake.network.peersAnswerPings = answersPings;
    // Splits at the first space only: "3000 connect:Office" gives a delay of 3000 and the text
    // "connect:Office". All arrivals are queued before the clock moves, so their times count from
    // the same start.
    for (const QString& arrival : arrivals)
        server.receive(arrival.section(u' ', 1), kNewcomer,
                       arrival.section(u' ', 0, 0).toLongLong());
    // Six minutes reach past the latest arrival at 300000 ms and leave time for its answer.
    server.fake.time.advance(qint64{6} * 60 * 1000);
    QCOMPARE(server.sentTo(kNewcomer), replies);
    // The dial count is checked apart from the replies, because a dial made for an unproven sender
    // would not have to show in what that sender receives.
    QCOMPARE(server.program.uplinkServer.dialsStarted(), dials);
}

void ServerTest::waitingRequestsAreBounded() {
    // More forged senders than requests may wait: the oldest give way, and a real client that
    // asked among them is still served when its answer comes.
    Server server;
    server.fake.network.peersAnswerPings = false;
    const auto forged = [](int i) {
        return QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
    };
    const int crowd = int{ReturnProof::kMaxWaiting} + 100;
    for (int i = 0; i < crowd; ++i) {
        server.receive(QStringLiteral("disconnect"), forged(i));
        // The real client asks in the last part of the crowd, with fewer than kMaxWaiting / 2
        // forged requests after it. That is too few to push it out, while the first forged sender
        // has more than kMaxWaiting behind it and loses its place.
        if (i == crowd - int{ReturnProof::kMaxWaiting} / 2)
            server.receive(QStringLiteral("disconnect"), kNewcomer);
    }
    server.fake.time.advance(10);
    QCOMPARE(server.program.returnProof.waitingCount(), std::size_t{ReturnProof::kMaxWaiting});
    server.receive(QStringLiteral("ready"), kNewcomer);
    // Its ping was sent, but its request has given way, so this "ready" finds nothing to release
    // and the sender gets no status.
    server.receive(QStringLiteral("ready"), forged(0));
    server.fake.time.advance(10);
    QCOMPARE(server.sentTo(kNewcomer), (QStringList{"ping", "status:No active connection found"}));
    QCOMPARE(server.sentTo(forged(0)), QStringList{"ping"});
}

void ServerTest::secureSessionsAreServedAtOnce() {
    // The secure endpoint has seen the sender answer at its address during the handshake.
    Server server;
    Datagram datagram{toWire(QStringLiteral("disconnect")), kNewcomer, QString(),
                      FakeNetworkInterfaces::kLan};
    // The flag travels with the datagram, so the request is served without a "ping" although this
    // sender was not announced with heardFrom(). The datagram is handed straight to the handler so
    // that the test can set the flag itself.
    datagram.returnProven = true;
    server.fake.network.handler(datagram);
    server.fake.time.advance(10);
    QCOMPARE(server.sentTo(kNewcomer), QStringList{"status:No active connection found"});
}

KESTRO_TEST_MAIN(ServerTest)
#include "test_server.moc"

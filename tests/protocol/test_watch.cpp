// Watch mode on fakes: the server's subscription table and change detection, the "list" answer,
// and the watch client's side of the wire.
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "platform/console_text.h"
#include "protocol/message_set.h"
#include "protocol/subscription_table.h"
#include "protocol/watch_client.h"
#include "protocol/watch_service.h"
#include "startup/main_procedure.h"
#include "ui/status_window.h"

#include <QObject>
#include <QTest>

#include <vector>

using namespace kestro;
using namespace kestro::testing;

namespace {

const QString kWatcherA = QStringLiteral("192.168.0.7");
const QString kWatcherB = QStringLiteral("192.168.0.8");
const QString kClient = QStringLiteral("192.168.0.9");

// Steps one second apart, so that the 500-ms poll sees every one of them.
const QByteArray kPhonebook =
    "Office\t1@0,2@1000,8192@2000\n"
    "Home\n"
    "Flaky\t8192@0,gone@3000\n";

// A server copy on the fake clock, its endpoint receiving.
struct Server {
    // The simulation is chosen before the program is built from the fake runtime, which is why the
    // program is created in the body and held by a pointer.
    explicit Server(const QByteArray& phonebook = kPhonebook) {
        fake.useSimulation(phonebook);
        program = std::make_unique<WiredProgram>(fake.runtime());
        program->msg = loadMessages(true);
        program->server = true;
        program->statusWindow().setTitle(StatusWindow::kServerTitle);
        fake.network.bound = true;
    }
    // Only queues the message. The program handles it when the fake clock advances, for which
    // advance(0) is enough if delayMs is 0.
    void receive(const QString& text, const QString& from, qint64 delayMs = 0) {
        fake.network.deliver(toWire(text), from, delayMs);
    }
    QStringList sentTo(const QString& ip) const { return fake.network.sentTo(ip); }

    // Declared before the program, so it is destroyed after it; the program is built on this
    // object's runtime.
    FakeRuntime fake;
    std::unique_ptr<WiredProgram> program;
};

}  // namespace

// Everything here runs on a fake clock that moves when a test advances it or while the main
// procedure runs. Delays of minutes cost no real time, and limits can be checked to the
// millisecond.
class WatchTest : public QObject {
    Q_OBJECT
  private slots:
    // Subscription table.
    void subscriptionExpiresNinetySecondsAfterTheLastWatch();
    void tableKeepsAtMost64AndReplacesTheOldest();
    void unwatchEndsASubscription();

    // Server.
    void watchIsAnsweredAtOnceWithTheState();
    void changesMadeElsewhereReachEveryWatcherOnce();
    void lineThatDropsByItselfIsReported();
    void watchersHearOfChangesAsTheServiceAnnounces();
    void serversOwnDialReachesTheWatchers();
    void hangUpReachesTheWatchers();
    void expiredWatcherIsNoLongerTold();
    void senderFilterAppliesToWatchAndList();
    void listAnswersThePhonebook_data();
    void listAnswersThePhonebook();
    void watchHeadsAreExact_data();
    void watchHeadsAreExact();

    // Client.
    void clientSubscribesListsAndRenews();
    void clientPrintsEachChangeOnce();
    void clientKeepsTheListAnswer();
    void clientSaysUnwatchOnTheWayOut();
    void clientSaysUnwatchOnCanclos();
    void clientReopensItsStatusWindow();
    void serverWithoutWatchModeIsReported_data();
    void serverWithoutWatchModeIsReported();

    // Console lines.
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
};

// ---- Subscription table ----

void WatchTest::subscriptionExpiresNinetySecondsAfterTheLastWatch() {
    // The table has no clock of its own: the caller passes the time to watch() and expire(), in
    // milliseconds.
    SubscriptionTable table(kMaxWatchers, kWatchLifetimeMs);
    QCOMPARE(table.watch(kWatcherA, 0), SubscriptionTable::Outcome::Added);
    table.expire(89999);
    QVERIFY(table.contains(kWatcherA));
    // A renewal starts the 90 seconds again.
    QCOMPARE(table.watch(kWatcherA, 60000), SubscriptionTable::Outcome::Renewed);
    QCOMPARE(table.size(), 1);
    table.expire(149999);
    QVERIFY(table.contains(kWatcherA));
    // The end of the lifetime is exclusive: renewed at 60000 with 90000 ms to live, the entry is
    // kept at 149999 and dropped at 150000.
    table.expire(150000);
    QVERIFY(table.isEmpty());
}

void WatchTest::tableKeepsAtMost64AndReplacesTheOldest() {
    SubscriptionTable table(kMaxWatchers, kWatchLifetimeMs);
    // Watcher i is stamped 1000 + i, so the table is filled with distinct ages and the order of
    // replacement is unambiguous.
    for (int i = 0; i < kMaxWatchers; ++i)
        QCOMPARE(table.watch(QStringLiteral("10.0.0.%1").arg(i), 1000 + i),
                 SubscriptionTable::Outcome::Added);
    // The first one renews, so the second is now the one renewed longest ago.
    table.watch(QStringLiteral("10.0.0.0"), 5000);
    // The table is full and nothing is old enough to expire, so the limit alone forces an entry
    // out. Watcher 0 moved from 1000 to 5000, which leaves watcher 1 with the oldest stamp, 1001.
    QCOMPARE(table.watch(QStringLiteral("10.0.1.1"), 6000),
             SubscriptionTable::Outcome::ReplacedOldest);
    QCOMPARE(table.size(), kMaxWatchers);
    QVERIFY(!table.contains(QStringLiteral("10.0.0.1")));
    QVERIFY(table.contains(QStringLiteral("10.0.0.0")));
    QVERIFY(table.contains(QStringLiteral("10.0.1.1")));
}

void WatchTest::unwatchEndsASubscription() {
    SubscriptionTable table(kMaxWatchers, kWatchLifetimeMs);
    table.watch(kWatcherA, 0);
    table.watch(kWatcherB, 0);
    QVERIFY(table.unwatch(kWatcherA));
    // The result tells whether there was a subscription to end, so repeating the call is harmless
    // and returns false.
    QVERIFY(!table.unwatch(kWatcherA));
    QCOMPARE(table.addresses(), QStringList{kWatcherB});
}

// ---- Server ----

void WatchTest::watchIsAnsweredAtOnceWithTheState() {
    Server server;
    server.receive(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), QStringList{"uplink:none"});
    // Polling runs only while there is somebody to tell; expiredWatcherIsNoLongerTold() checks
    // that it stops again.
    QVERIFY(server.program->watchService().polling());

    // A renewal is answered too, with the same state.
    server.receive(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:none", "uplink:none"}));
    // The address is the key, so a second "watch" from it must not create a second entry that
    // would double later notices.
    QCOMPARE(server.program->watchService().subscriptions().size(), 1);
}

void WatchTest::changesMadeElsewhereReachEveryWatcherOnce() {
    Server server;
    server.receive(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("watch"), kWatcherB);
    server.fake.time.advance(100);
    // A dial the server did not make: only the poll can see it.
    server.fake.simulation().dial("Office");
    const QStringList expected{"uplink:none", "uplink:1:Office", "uplink:2:Office",
                               "uplink:8192:Office"};
    // Each step is seen as it happens (the service announces it).
    server.fake.time.advance(500);
    QCOMPARE(server.sentTo(kWatcherA), expected.mid(0, 2));
    // The clock now stands at 1600 and the dial began at 100, so state 2 was reached at 1100,
    // while 8192 is not due until 2100.
    server.fake.time.advance(1000);
    QCOMPARE(server.sentTo(kWatcherA), expected.mid(0, 3));
    server.fake.time.advance(1000);
    QCOMPARE(server.sentTo(kWatcherA), expected);
    // Twenty quiet seconds cover many polls but stay within the 90-second lifetime, so silence
    // here means that an unchanged state is not sent again, not that the watchers have expired.
    server.fake.time.advance(20000);
    QCOMPARE(server.sentTo(kWatcherA), expected);
    QCOMPARE(server.sentTo(kWatcherB), expected);
}

void WatchTest::lineThatDropsByItselfIsReported() {
    Server server;
    server.receive(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("connect:Flaky"), kClient);
    // Stops 100 ms before the scripted loss of the line. The server dials for the client here, and
    // the watcher still gets a single notice for the new state.
    server.fake.time.advance(2900);
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:none", "uplink:8192:Flaky"}));
    // The line goes at 3 s; the watcher hears of it within a second.
    server.fake.time.advance(1100);
    QCOMPARE(server.sentTo(kWatcherA),
             (QStringList{"uplink:none", "uplink:8192:Flaky", "uplink:none"}));
}

void WatchTest::watchersHearOfChangesAsTheServiceAnnounces() {
    // A line that ends and goes within 300 ms, dialed elsewhere: far quicker than the poll.
    Server server("Blink\t8192@0,8193@100,gone@300\n");
    server.receive(QStringLiteral("watch"), kWatcherA);
    // Moves the dial to 1000 ms, clear of the answer to "watch" at 0, so the send times below can
    // be told apart.
    server.fake.time.advance(1000);
    server.fake.simulation().dial("Blink");
    server.fake.time.advance(5000);
    QCOMPARE(server.sentTo(kWatcherA),
             (QStringList{"uplink:none", "uplink:8192:Blink", "uplink:8193:Blink", "uplink:none"}));
    std::vector<qint64> sentAt;
    for (const auto& sent : server.fake.network.sent)
        sentAt.push_back(sent.atMs);
    // The first time is the answer to "watch". The others are the dial at 1000 plus the script's
    // 0, 100 and 300 ms, so no notice waited for the next poll.
    QCOMPARE(sentAt, (std::vector<qint64>{0, 1000, 1100, 1300}));
}

void WatchTest::serversOwnDialReachesTheWatchers() {
    // States 100 ms apart: faster than the poll, as fast as the dial loop looks.
    Server server("Office\t0@0,1@600,2@700,3@800,5@900,14@1000,8192@1100\n");
    server.receive(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("connect:Office"), kClient);
    server.fake.time.advance(5000);

    // Every state the dial loop reports to its client also reaches the watcher, in order.
    QStringList codes;
    // Cutting seven characters removes "status:" and leaves the bare code.
    for (const QString& status : server.sentTo(kClient).mid(2))  // after message: and status:2
        codes << status.mid(7);
    // Makes sure that the dial ran to its end; otherwise the comparison below would cover only
    // part of the states.
    QCOMPARE(codes.last(), QStringLiteral("8192"));
    QStringList watched;
    // Skips the immediate answer to "watch" and takes the field between the first two colons, so
    // "uplink:8192:Office" yields "8192".
    for (const QString& uplink : server.sentTo(kWatcherA).mid(1))
        watched << uplink.section(u':', 1, 1);
    qsizetype at = 0;
    for (const QString& code : codes) {
        // Searches from the last match on, which enforces the order but lets the watcher hold
        // further codes in between. The start is not moved past the match, so a code the client
        // received twice in a row may match one notice.
        at = watched.indexOf(code, at);
        QVERIFY2(at >= 0, qPrintable(code + " missing in " + watched.join(',')));
    }
    // At most one notice per change.
    for (qsizetype i = 1; i < watched.size(); ++i)
        QVERIFY(watched.at(i) != watched.at(i - 1));
}

void WatchTest::hangUpReachesTheWatchers() {
    Server server;
    server.receive(QStringLiteral("connect:Home"), kClient);
    server.fake.time.advance(5000);
    // The watcher joins once the line is up, so its first answer is the connected state instead of
    // "uplink:none".
    server.receive(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("disconnect"), kClient);
    // The hang-up dialog counts down about six seconds before it consents.
    server.fake.time.advance(8000);
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:8192:Home", "uplink:none"}));
}

void WatchTest::expiredWatcherIsNoLongerTold() {
    Server server;
    server.receive(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("watch"), kWatcherB);
    // Delays count from the moment of the call, and the clock is still at 0. This arrives at 100
    // ms, after both subscriptions were made.
    server.receive(QStringLiteral("unwatch"), kWatcherB, 100);
    // A renews after 60 s and stays; nobody renews after that.
    server.receive(QStringLiteral("watch"), kWatcherA, 60000);
    server.fake.time.advance(149000);
    QVERIFY(server.program->watchService().polling());
    // Reaches 150000, which is 90 seconds after A's renewal at 60000. Losing the last watcher must
    // also stop the polling.
    server.fake.time.advance(1000);
    QVERIFY(server.program->watchService().subscriptions().isEmpty());
    QVERIFY(!server.program->watchService().polling());
    server.fake.simulation().dial("Home");
    server.fake.time.advance(5000);
    // The two texts are the answers to the first "watch" and to its renewal; nothing came from the
    // later dial.
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:none", "uplink:none"}));
    QCOMPARE(server.sentTo(kWatcherB), QStringList{"uplink:none"});
}

void WatchTest::senderFilterAppliesToWatchAndList() {
    Server server;
    // The filter is the beginning of an address. The stranger differs from it in the third number,
    // while the other addresses in these tests match.
    server.program->ipFilter = QStringLiteral("192.168.0.");
    const QString stranger = QStringLiteral("192.168.1.7");
    server.receive(QStringLiteral("watch"), stranger);
    server.receive(QStringLiteral("list"), stranger);
    server.fake.time.advance(100);
    // A change after the refused "watch" would expose a subscription that had been made without an
    // answer.
    server.fake.simulation().dial("Home");
    server.fake.time.advance(5000);
    QVERIFY(server.sentTo(stranger).isEmpty());
    QVERIFY(server.program->watchService().subscriptions().isEmpty());
}

void WatchTest::listAnswersThePhonebook_data() {
    QTest::addColumn<QByteArray>("phonebook");
    QTest::addColumn<QStringList>("answer");

    QTest::newRow("in phonebook order")
        << kPhonebook << QStringList{"entry:Office", "entry:Home", "entry:Flaky", "entries:3"};
    // Blanks around a name are dropped, but a colon inside it is kept, so "A:B" travels as
    // "entry:A:B".
    QTest::newRow("names as a connect request must give them")
        << QByteArray(" Office \nA:B\n") << QStringList{"entry:Office", "entry:A:B", "entries:2"};
    // The line starting with '#' is no entry. The closing count is sent even so, which lets the
    // client tell an empty phonebook from a missing answer.
    QTest::newRow("empty phonebook") << QByteArray("# nothing\n") << QStringList{"entries:0"};

    QByteArray many;
    QStringList first256;
    for (int i = 0; i < 300; ++i) {
        many += "E" + QByteArray::number(i) + '\n';
        if (i < kMaxListedEntries)
            first256 << QStringLiteral("entry:E%1").arg(i);
    }
    // The closing line counts the names that were sent, not those in the phonebook: 300 entries
    // give E0 to E255 and then "entries:256".
    QTest::newRow("at most 256") << many << (first256 << QStringLiteral("entries:256"));
}

void WatchTest::listAnswersThePhonebook() {
    QFETCH(QByteArray, phonebook);
    QFETCH(QStringList, answer);
    Server server(phonebook);
    server.receive(QStringLiteral("list"), kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), answer);
}

void WatchTest::watchHeadsAreExact_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("messageBox");

    const QString incorrect = QStringLiteral(" = incorrect Command got from 192.168.0.7");
    // Text that merely starts with "watch" or "list" is an unknown command: it gets no reply and
    // no subscription, but a message box at the server.
    QTest::newRow("watch with more") << "watchme" << QStringList{} << "watchme" + incorrect;
    QTest::newRow("list with more") << "listen" << QStringList{} << "listen" + incorrect;
    // Unlike the two above, "unwatch" is recognised by its beginning, so the extra text does not
    // lead to a message box.
    QTest::newRow("unwatch by its head") << "unwatch all" << QStringList{} << QString();
    // Messages for a watch client are ignored by a server, without a word.
    QTest::newRow("uplink at a server") << "uplink:none" << QStringList{} << QString();
    QTest::newRow("entry at a server") << "entry:X" << QStringList{} << QString();
    QTest::newRow("older heads keep their meaning") << "ping" << QStringList{"ready"} << QString();
}

void WatchTest::watchHeadsAreExact() {
    QFETCH(QString, text);
    QFETCH(QStringList, replies);
    QFETCH(QString, messageBox);
    Server server;
    server.receive(text, kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), replies);
    QCOMPARE(server.fake.messageBox.shown.size(), messageBox.isEmpty() ? 0U : 1U);
    if (!messageBox.isEmpty())
        QCOMPARE(server.fake.messageBox.shown.front().text, messageBox);
    QVERIFY(server.program->watchService().subscriptions().isEmpty());
}

// ---- Client ----

namespace {

const QString kServerIp = QStringLiteral("192.168.0.1");

// A watch client after its handshake, on the fake clock, without a display.
struct Client {
    // The callbacks and the remote host are set before start(), because start() sends its first
    // requests at once, without waiting for the clock.
    Client() {
        program.msg = loadMessages(true);
        program.serverIp = kServerIp;
        program.endpoint().setRemoteHost(kServerIp);
        program.onStatusWindowUnloaded = [this] { ++ended; };
        program.watchClient = std::make_unique<WatchClient>(program, kServerIp);
        // Lets the watch client say goodbye when a "canclos" message ends the program;
        // clientSaysUnwatchOnCanclos() depends on it.
        program.onCanClose = [this] { program.watchClient->leave(); };
        program.watchClient->start();
    }
    void receive(const QString& text, qint64 delayMs = 0) {
        fake.network.deliver(toWire(text), kServerIp, delayMs);
    }
    QStringList sent() const { return fake.network.sentTo(kServerIp); }
    WatchClient& client() { return *program.watchClient; }

    // Must stay above the program: members are initialised in the order of declaration, and the
    // program's initialiser uses the runtime of this object.
    FakeRuntime fake;
    WiredProgram program{fake.runtime()};
    // Counts how often the status window was reported as unloaded for good. Closing a window that
    // the client reopens does not count.
    int ended = 0;
};

}  // namespace

void WatchTest::clientSubscribesListsAndRenews() {
    Client c;
    QCOMPARE(c.sent(), (QStringList{"watch", "list"}));
    c.fake.time.advance(29999);
    QCOMPARE(c.sent().size(), 2);
    // The renewal is due at exactly 30000 ms and repeats "watch" alone, without "list". As a
    // server keeps a subscription for 90 seconds, one lost renewal does no harm: the next arrives
    // at 60.
    c.fake.time.advance(1);
    QCOMPARE(c.sent(), (QStringList{"watch", "list", "watch"}));
    c.fake.time.advance(30000);
    QCOMPARE(c.sent().count(QStringLiteral("watch")), 3);
}

void WatchTest::clientPrintsEachChangeOnce() {
    Client c;
    c.receive(QStringLiteral("uplink:none"));
    c.receive(QStringLiteral("uplink:none"));  // the answer to a renewal
    c.receive(QStringLiteral("uplink:2:Office"));
    c.receive(QStringLiteral("uplink:8192:Office"));
    c.receive(QStringLiteral("uplink:8192:My:Office"));  // the entry may hold colons
    c.receive(QStringLiteral("uplink:x:Office"));        // not understood: ignored
    c.receive(QStringLiteral("uplink:8192"));            // no entry: ignored
    c.receive(QStringLiteral("uplink:none"));
    c.fake.time.advance(0);
    QVERIFY(c.client().answered());
    // A line is printed when the state or the entry differs from the last one understood. Changing
    // only Office to My:Office therefore prints, while the two malformed messages leave no trace.
    // The last "none" prints again because a connection came between.
    QCOMPARE(c.fake.trace.lines,
             (QStringList{"uplink: none", "uplink: 2 Office", "uplink: 8192 Office",
                          "uplink: 8192 My:Office", "uplink: none"}));
}

void WatchTest::clientKeepsTheListAnswer() {
    Client c;
    c.receive(QStringLiteral("entry:Office"));
    // An empty name is still an entry and keeps its place in the list, so the number of names
    // agrees with the closing count.
    c.receive(QStringLiteral("entry:"));
    c.receive(QStringLiteral("entry:Home"));
    c.receive(QStringLiteral("entries:3"));
    c.fake.time.advance(0);
    QCOMPARE(c.client().entries(), (QStringList{"Office", "", "Home"}));
    // More than 256 names before "entries:" are not kept.
    for (int i = 0; i < 300; ++i)
        c.receive(QStringLiteral("entry:E%1").arg(i));
    c.receive(QStringLiteral("entries:300"));
    c.fake.time.advance(0);
    QCOMPARE(c.client().entries().size(), kMaxListedEntries);
    // Also proves that the second answer replaced the first. Had the three earlier names remained
    // in front, the limit of 256 would have been reached at E252.
    QCOMPARE(c.client().entries().last(), QStringLiteral("E255"));
}

void WatchTest::clientSaysUnwatchOnTheWayOut() {
    Client c;
    c.client().stop();
    QCOMPARE(c.sent().last(), QStringLiteral("unwatch"));
    QVERIFY(!c.program.statusWindowLoaded());
    QCOMPARE(c.ended, 1);
    // No renewal goes out any more.
    const std::size_t count = c.fake.network.sent.size();
    // Covers two renewal periods, so a timer left running would show up as further messages.
    c.fake.time.advance(60000);
    QCOMPARE(c.fake.network.sent.size(), count);
}

void WatchTest::clientSaysUnwatchOnCanclos() {
    Client c;
    c.receive(QStringLiteral("canclos"));
    // In these tests the end of the program arrives as a ProgramEnded exception, thrown while the
    // clock delivers the message. The client object survives it and can be examined afterwards.
    try {
        c.fake.time.advance(0);
        QFAIL("canclos did not end the program");
    } catch (const ProgramEnded& ended) {
        QCOMPARE(ended.status, 0);
    }
    QCOMPARE(c.sent().last(), QStringLiteral("unwatch"));
    QCOMPARE(c.ended, 1);
}

void WatchTest::clientReopensItsStatusWindow() {
    Client c;
    // The status window of a connect closes (its user, or automatically after a result).
    const int endpoints = c.fake.network.endpointsMade;
    c.program.closeStatusWindow();
    // The window is loaded again at once, though hidden, so the close is not reported as the end
    // of the watch client.
    QCOMPARE(c.ended, 0);
    QVERIFY(c.program.statusWindowLoaded());
    QVERIFY(!c.program.statusWindow().isVisible());
    // Reopening creates a new endpoint, which has to be given the server's address again before it
    // can send anything there.
    QCOMPARE(c.fake.network.endpointsMade, endpoints + 1);
    QCOMPARE(c.fake.network.remoteHost, kServerIp);
    // The fresh endpoint starts receiving with a renewal.
    QCOMPARE(QString::fromLatin1(c.fake.network.sent.back().data), QStringLiteral("watch"));
}

void WatchTest::serverWithoutWatchModeIsReported_data() {
    QTest::addColumn<int>("languageId");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("status");  // -1: keeps running

    // 1033 and 1031 are the Windows language ids for English (United States) and German (Germany);
    // they choose the language of the expected message.
    QTest::newRow("no answer") << 1033 << QString()
                               << "Kestro-Server 192.168.0.1 does not support watching" << 1;
    QTest::newRow("no answer, German")
        << 1031 << QString()
        << QString::fromUtf8("Kestro-Server 192.168.0.1 unterst\u00fctzt keine Beobachtung") << 1;
    QTest::newRow("answered") << 1033 << "uplink:none" << QString() << -1;
}

void WatchTest::serverWithoutWatchModeIsReported() {
    QFETCH(int, languageId);
    QFETCH(QString, answer);
    QFETCH(QString, message);
    QFETCH(int, status);

    FakeRuntime fake;
    fake.system.args = QStringLiteral("/192.168.0.1 /watch");
    fake.system.langId = static_cast<quint16>(languageId);
    // Answers the "ping" of the startup handshake. It is queued before the program exists and
    // becomes due at 300 ms on the fake clock.
    fake.network.deliver("ready", kServerIp, 300);
    if (!answer.isEmpty())
        fake.network.deliver(toWire(answer), kServerIp, 2200);  // 1.9 s after "watch"
    WiredProgram program(fake.runtime());
    int ended = 0;
    program.onStatusWindowUnloaded = [&ended] { ++ended; };

    // Runs the whole startup from the command line. The test never advances the clock itself, so
    // the handshake and the wait for an answer take place inside this call. An empty result means
    // that the program keeps running, shown as -1 below.
    const std::optional<int> result = runMain(program);
    QCOMPARE(result.value_or(-1), status);
    // Only the first three messages are compared, as a client that keeps running may send more.
    QCOMPARE(fake.network.sentTo(kServerIp).mid(0, 3), (QStringList{"ping", "watch", "list"}));
    if (message.isEmpty()) {
        QVERIFY(fake.messageBox.shown.empty());
        QVERIFY(program.watchClient && program.watchClient->answered());
        QCOMPARE(fake.trace.lines.last(), QStringLiteral("uplink: none"));
    } else {
        QCOMPARE(fake.messageBox.shown.size(), 1U);
        QCOMPARE(fake.messageBox.shown.front().text, message);
        QCOMPARE(int(fake.messageBox.shown.front().icon), int(MessageIcon::Exclamation));
        QCOMPARE(ended, 1);
        // A server that never answered "watch" has no subscription to end, so the client leaves
        // without sending "unwatch".
        QVERIFY(!fake.network.sentTo(kServerIp).contains(QStringLiteral("unwatch")));
    }
}

// ---- Console lines ----

void WatchTest::controlCharactersAreEscaped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "uplink: 8192 Office"
                           << "uplink: 8192 Office";
    QTest::newRow("line ends") << "a\nb\rc\td"
                               << "a\\nb\\rc\\td";
    // The backslash is doubled so that a typed backslash followed by "n" cannot be confused with
    // an escaped line end.
    QTest::newRow("backslash") << "a\\b"
                               << "a\\\\b";
    // Control characters without a short form become "\x" and two hex digits. An escape sequence
    // in an entry name is thus printed as text instead of acting on the terminal.
    QTest::newRow("escape and DEL") << QStringLiteral("\x1b[2J\x7f") << "\\x1b[2J\\x7f";
    // U+0085 is a control character above ASCII and is escaped as well, whereas U+00FC in the next
    // row is a letter and passes unchanged.
    QTest::newRow("C1 control") << QStringLiteral("x\u0085y") << "x\\x85y";
    QTest::newRow("Latin-1 letters stay")
        << QStringLiteral("B\u00fcro") << QStringLiteral("B\u00fcro");
}

void WatchTest::controlCharactersAreEscaped() {
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(escapeControls(text), line);
}

KESTRO_TEST_MAIN(WatchTest)
#include "test_watch.moc"

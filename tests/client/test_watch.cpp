// Watch mode on fakes: the server's subscription table and change detection, the "list" answer,
// and the watch client's side of the wire.
#include "backends/sim_backend.h"
#include "client/watch_client.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "platform/console_text.h"
#include "startup/main_procedure.h"
#include "ui/status_window.h"
#include "wire/message_set.h"
#include "wire/return_token.h"
#include "wire/subscription_table.h"
#include "wire/watch_service.h"

#include <QMap>
#include <QObject>
#include <QTest>

#include <vector>

using namespace kestro;
using namespace kestro::testing;

namespace {

const QString kWatcherA = QStringLiteral("192.168.0.7");
const QString kWatcherB = QStringLiteral("192.168.0.8");
// Sends plain "connect:" and "disconnect" requests and never subscribes, which keeps its "status:"
// replies apart from the notices to the watchers.
const QString kClient = QStringLiteral("192.168.0.9");

// Steps one second apart, so that the 500-ms poll sees every one of them.
const QByteArray kPhonebook =
    "Office\t1@0,2@1000,8192@2000\n"
    "Home\n"
    "Flaky\t8192@0,gone@3000\n";

// A server copy on the fake clock, its endpoint receiving.
struct Server {
    // The phonebook has to be in the fake before the program is built from its runtime, which is
    // why program is a pointer filled in here and not a directly initialized member.
    explicit Server(const QByteArray& phonebook = kPhonebook) {
        fake.useSimulation(phonebook);
        program = std::make_unique<WiredServer>(fake.runtime());
        program->msg = loadMessages(true);
        program->statusWindow().setTitle(StatusWindow::kServerTitle);
        fake.network.bound = true;
        program->heardFrom(kClient);
    }
    // A datagram is only queued here. It reaches the server when a test advances the clock, and
    // advance(0) is enough for one without delay.
    void receive(const QString& text, const QString& from, qint64 delayMs = 0) {
        fake.network.deliver(toWire(text), from, delayMs);
    }
    // Sends `request` from `from` in "bearer:" with the token the server hands `from`, which
    // is asked for ("verify:") on the first request of each address.
    void bearer(const QString& request, const QString& from, qint64 delayMs = 0) {
        // The delay holds for the request alone. A token that is still needed is fetched at once
        // by tokenOf(), before the request is queued.
        receive(kBearerPrefix + tokenOf(from) + u':' + request, from, delayMs);
    }
    // Asks for a token once per address and caches it from then on, even after it has expired;
    // bearerWithAStaleTokenGetsAFreshOne() depends on that. The advance(0) also delivers whatever
    // else is due at the current time.
    QString tokenOf(const QString& ip) {
        if (!tokens.contains(ip)) {
            receive(kVerifyRequest, ip);
            fake.time.advance(0);
            const QStringList answers = fake.network.sentTo(ip);
            const std::optional<QString> token =
                answers.isEmpty() ? std::nullopt : parseCookie(answers.last());
            // If no cookie came back, the token is cached as empty. Later requests then carry an
            // empty token instead of asking again.
            tokens[ip] = token.value_or(QString());
            // Counts what had gone to this address when its token arrived, so that sentTo() and
            // noticeTimesTo() can leave it out. Cookies sent later are not left out.
            skipped[ip] = answers.size();
        }
        return tokens[ip];
    }
    // What the server sent to `ip`, after the cookie that gave it its token.
    QStringList sentTo(const QString& ip) const {
        return fake.network.sentTo(ip).mid(skipped.value(ip, 0));
    }
    // When each datagram of sentTo(ip) went out (fake milliseconds).
    std::vector<qint64> noticeTimesTo(const QString& ip) const {
        std::vector<qint64> times;
        for (const auto& sent : fake.network.sent) {
            if (sent.to == ip)
                times.push_back(sent.atMs);
        }
        // Drops as many times from the front as sentTo() drops texts, so both lists match index by
        // index. The minimum keeps the erase within the vector if fewer datagrams were recorded.
        times.erase(times.begin(), times.begin() + std::min<qsizetype>(skipped.value(ip, 0),
                                                                       qsizetype(times.size())));
        return times;
    }
    // Bytes sent to `ip` in all.
    qsizetype bytesTo(const QString& ip) const {
        // Unlike sentTo() this includes the cookies, since the limit for unverified senders covers
        // all the bytes they are sent.
        qsizetype bytes = 0;
        for (const QString& text : fake.network.sentTo(ip))
            bytes += toWire(text).size();
        return bytes;
    }

    // Declared before program, so that the runtime the program works with is destroyed after it.
    FakeRuntime fake;
    std::unique_ptr<WiredServer> program;
    QMap<QString, QString> tokens;
    // An address with no entry counts as 0, so sentTo() then returns all that was sent to it.
    QMap<QString, qsizetype> skipped;
};

}  // namespace

// The tests go from the inside out: the subscription table alone with times passed in, a server
// fed by datagrams, the token functions, a watch client whose server is played by the test, and
// last the escaping of console text. Slots ending in _data fill the rows for the test of the same
// name.
class WatchTest : public QObject {
    Q_OBJECT
  private slots:
    // Subscription table.
    void subscriptionExpiresNinetySecondsAfterTheLastWatch();
    void tableKeepsAtMost64AndRefusesTheNext();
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

    // Proof of return.
    void tokenIsTakenOnlyFromItsAddressInItsTime_data();
    void tokenIsTakenOnlyFromItsAddressInItsTime();
    void tokenTextsAreReadExactly_data();
    void tokenTextsAreReadExactly();
    void unverifiedSenderGetsAtMostThreeTimesItsBytes_data();
    void unverifiedSenderGetsAtMostThreeTimesItsBytes();
    void bearerWithAStaleTokenGetsAFreshOne();
    void forgedUnwatchEndsNoSubscription();
    void sixtyFifthWatcherIsRefusedAndEvictsNobody();
    void noticesAreBoundedAndTheLatestStateArrives();
    void listLeavesOutNamesAConnectCannotGive_data();
    void listLeavesOutNamesAConnectCannotGive();

    // Client.
    void clientSubscribesListsAndRenews();
    void clientTakesAFreshTokenAndRepeats();
    void clientAsksAgainForALostToken();
    void clientPrintsEachChangeOnce();
    void clientKeepsTheListAnswer();
    void clientSaysUnwatchOnTheWayOut();
    void clientSaysUnwatchOnCanclos();
    void clientReopensItsStatusWindow();
    void serverWithoutWatchModeIsReported_data();
    void serverWithoutWatchModeIsReported();
    void clientReadsUsageNoticesStrictly_data();
    void clientReadsUsageNoticesStrictly();
    void clientPrintsUsageNoticesOncePerChange();
    void serverTellsWatchersButNoOneElse();

    // Console lines.
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
};

// ---- Subscription table ----

void WatchTest::subscriptionExpiresNinetySecondsAfterTheLastWatch() {
    SubscriptionTable table(kMaxWatchers, kWatchLifetimeMs);
    QCOMPARE(table.watch(kWatcherA, 0), SubscriptionTable::Outcome::Added);
    // The table has no clock of its own, so the tests reach the exact limits by choosing the times
    // they pass.
    table.expire(89999);
    QVERIFY(table.contains(kWatcherA));
    // A renewal starts the 90 seconds again.
    QCOMPARE(table.watch(kWatcherA, 60000), SubscriptionTable::Outcome::Renewed);
    QCOMPARE(table.size(), 1);
    // Renewed at 60000, the subscription lasts until just before 60000 + 90000 = 150000. The limit
    // itself already counts as expired.
    table.expire(149999);
    QVERIFY(table.contains(kWatcherA));
    table.expire(150000);
    QVERIFY(table.isEmpty());
}

void WatchTest::tableKeepsAtMost64AndRefusesTheNext() {
    // The members subscribe one millisecond apart, from 1000 on, so that later exactly one of them
    // can be over while its neighbours are not.
    SubscriptionTable table(kMaxWatchers, kWatchLifetimeMs);
    for (int i = 0; i < kMaxWatchers; ++i)
        QCOMPARE(table.watch(QStringLiteral("10.0.0.%1").arg(i), 1000 + i),
                 SubscriptionTable::Outcome::Added);
    // However old a live subscription is, a newcomer never pushes it out.
    QCOMPARE(table.watch(QStringLiteral("10.0.1.1"), 6000), SubscriptionTable::Outcome::Refused);
    QCOMPARE(table.size(), kMaxWatchers);
    QVERIFY(table.contains(QStringLiteral("10.0.0.0")));
    QVERIFY(!table.contains(QStringLiteral("10.0.1.1")));
    // Its members still renew.
    QCOMPARE(table.watch(QStringLiteral("10.0.0.0"), 60000), SubscriptionTable::Outcome::Renewed);
    // The place of one whose time is over is taken, without an expire() first; the one that
    // renewed stays.
    QCOMPARE(table.watch(QStringLiteral("10.0.1.1"), 1001 + kWatchLifetimeMs),
             SubscriptionTable::Outcome::Added);
    QCOMPARE(table.size(), kMaxWatchers);
    QVERIFY(!table.contains(QStringLiteral("10.0.0.1")));
    QVERIFY(table.contains(QStringLiteral("10.0.0.0")));
    // A newcomer goes to the end of the list and does not slip into the position of the one it
    // replaces.
    QCOMPARE(table.addresses().last(), QStringLiteral("10.0.1.1"));
    QCOMPARE(table.watch(QStringLiteral("10.0.1.2"), 1001 + kWatchLifetimeMs),
             SubscriptionTable::Outcome::Refused);
}

void WatchTest::unwatchEndsASubscription() {
    SubscriptionTable table(kMaxWatchers, kWatchLifetimeMs);
    table.watch(kWatcherA, 0);
    table.watch(kWatcherB, 0);
    // The return value says whether there was a subscription to end, so a repeated call yields
    // false and does no harm.
    QVERIFY(table.unwatch(kWatcherA));
    QVERIFY(!table.unwatch(kWatcherA));
    QCOMPARE(table.addresses(), QStringList{kWatcherB});
}

// ---- Server ----

void WatchTest::watchIsAnsweredAtOnceWithTheState() {
    Server server;
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), QStringList{"uplink:none"});
    // Polling runs while somebody is subscribed; expiredWatcherIsNoLongerTold() checks that it
    // stops again.
    QVERIFY(server.program->watchService().polling());

    // A renewal is answered too, with the same state.
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:none", "uplink:none"}));
    // The second watch from the same address renewed the entry and did not add another.
    QCOMPARE(server.program->watchService().subscriptions().size(), 1);
}

void WatchTest::changesMadeElsewhereReachEveryWatcherOnce() {
    Server server;
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.bearer(QStringLiteral("watch"), kWatcherB);
    server.fake.time.advance(100);
    // A dial the server did not make: only the poll can see it.
    server.fake.simulation().dial("Office");
    // Dialed at 100 ms, Office is in state 1 at once, in 2 at 1100 and in 8192 at 2100. The looks
    // at 600, 1600 and 2600 ms therefore each find one notice more.
    const QStringList expected{"uplink:none", "uplink:1:Office", "uplink:2:Office",
                               "uplink:8192:Office"};
    // Each step is seen as it happens (the service announces it).
    server.fake.time.advance(500);
    QCOMPARE(server.sentTo(kWatcherA), expected.mid(0, 2));
    server.fake.time.advance(1000);
    QCOMPARE(server.sentTo(kWatcherA), expected.mid(0, 3));
    server.fake.time.advance(1000);
    QCOMPARE(server.sentTo(kWatcherA), expected);
    // The line stays in 8192 for these 20 seconds, so further polls find no change and send
    // nothing.
    server.fake.time.advance(20000);
    QCOMPARE(server.sentTo(kWatcherA), expected);
    QCOMPARE(server.sentTo(kWatcherB), expected);
}

void WatchTest::lineThatDropsByItselfIsReported() {
    // Flaky is connected from the start and vanishes after 3000 ms with no request to hang up. The
    // first look, at 2900 ms, comes just before that and the second at 4000.
    Server server;
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("connect:Flaky"), kClient);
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
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(1000);
    server.fake.simulation().dial("Blink");
    server.fake.time.advance(5000);
    QCOMPARE(server.sentTo(kWatcherA),
             (QStringList{"uplink:none", "uplink:8192:Blink", "uplink:8193:Blink", "uplink:none"}));
    // The first time is the answer to the watch. The dial at 1000 then puts the steps 0, 100 and
    // 300 at 1000, 1100 and 1300; a 500 ms poll alone would step over 8193, which lasts just 200
    // ms.
    QCOMPARE(server.noticeTimesTo(kWatcherA), (std::vector<qint64>{0, 1000, 1100, 1300}));
}

void WatchTest::serversOwnDialReachesTheWatchers() {
    // States 100 ms apart: faster than the poll, as fast as the dial loop looks.
    Server server("Office\t0@0,1@600,2@700,3@800,5@900,14@1000,8192@1100\n");
    // The watcher subscribes before the connect request is handled, so its first text is the idle
    // state, which the comparison below skips.
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("connect:Office"), kClient);
    server.fake.time.advance(5000);

    // Every state the dial loop reports to its client also reaches the watcher, in order.
    QStringList codes;
    for (const QString& status : server.sentTo(kClient).mid(2))  // after message: and status:2
        codes << status.mid(7);
    // Guards the loop below: if the client had been told nothing, or the dial had stopped early,
    // there would be little or nothing to compare.
    QCOMPARE(codes.last(), QStringLiteral("8192"));
    // Field 1 between the colons is the code, so "uplink:8192:Office" gives "8192".
    QStringList watched;
    for (const QString& uplink : server.sentTo(kWatcherA).mid(1))
        watched << uplink.section(u':', 1, 1);
    // Holds the place of the last match. Searching on from there enforces the order, permits extra
    // notices in between, and lets a code the client was told twice in a row match the same
    // notice.
    qsizetype at = 0;
    for (const QString& code : codes) {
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
    // The watch starts after the line is up, so its first answer is the connected state and not
    // "uplink:none".
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.receive(QStringLiteral("disconnect"), kClient);
    // The hang-up dialog counts down about six seconds before it consents.
    server.fake.time.advance(8000);
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:8192:Home", "uplink:none"}));
}

void WatchTest::expiredWatcherIsNoLongerTold() {
    Server server;
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.bearer(QStringLiteral("watch"), kWatcherB);
    // B leaves after 100 ms, long before its own 90 seconds are over, so its silence later comes
    // from the unwatch.
    server.bearer(QStringLiteral("unwatch"), kWatcherB, 100);
    // A renews after 60 s and stays; nobody renews after that.
    server.bearer(QStringLiteral("watch"), kWatcherA, 60000);
    // A's renewal at 60000 carries it to 150000. At 149000 it is still subscribed; one more second
    // brings the limit, where the table empties and the poll stops.
    server.fake.time.advance(149000);
    QVERIFY(server.program->watchService().polling());
    server.fake.time.advance(1000);
    QVERIFY(server.program->watchService().subscriptions().isEmpty());
    QVERIFY(!server.program->watchService().polling());
    server.fake.simulation().dial("Home");
    server.fake.time.advance(5000);
    // The two texts answer the watch and its renewal. The dial of Home after the expiry adds
    // nothing.
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:none", "uplink:none"}));
    QCOMPARE(server.sentTo(kWatcherB), QStringList{"uplink:none"});
}

void WatchTest::senderFilterAppliesToWatchAndList() {
    Server server;
    server.program->serving.ipFilter = QStringLiteral("192.168.0.");
    const QString stranger = QStringLiteral("192.168.1.7");
    server.bearer(QStringLiteral("watch"), stranger);
    server.bearer(QStringLiteral("list"), stranger);
    server.fake.time.advance(100);
    // A change on the line shows that the stranger is also left out of later notices, and not
    // merely refused an answer.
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
    // Blanks around a name are removed, but a colon inside it stays: the entry is everything after
    // "entry:".
    QTest::newRow("names as a connect request must give them")
        << QByteArray(" Office \nA:B\n") << QStringList{"entry:Office", "entry:A:B", "entries:2"};
    QTest::newRow("empty phonebook") << QByteArray("# nothing\n") << QStringList{"entries:0"};
    // A connect request carries at most 255 characters of the name: a longer name cannot be
    // dialed, so it is not listed, and the count says what was sent.
    const QByteArray longest(kMaxPayload, 'L');
    // The name of exactly 255 characters is listed and the same name with an X added is not, so
    // the closing count is 2 and not 3.
    QTest::newRow("a name longer than a payload is left out")
        << QByteArray(longest + "\n" + longest + "X\nHome\n")
        << QStringList{"entry:" + QString::fromLatin1(longest), "entry:Home", "entries:2"};

    // Three hundred names against a limit of 256, so E255 is the last one that may appear.
    QByteArray many;
    QStringList first256;
    for (int i = 0; i < 300; ++i) {
        many += "E" + QByteArray::number(i) + '\n';
        if (i < kMaxListedEntries)
            first256 << QStringLiteral("entry:E%1").arg(i);
    }
    // The << appends to first256 itself and does not work on a copy. From here on the list ends
    // with "entries:256", which is why the last row can use it as a complete answer.
    QTest::newRow("at most 256") << many << (first256 << QStringLiteral("entries:256"));

    // Names left out do not count toward the 256.
    QByteArray tooLongFirst = QByteArray(kMaxPayload + 1, 'X') + '\n';
    tooLongFirst += many;
    QTest::newRow("at most 256 that can be dialed") << tooLongFirst << first256;
}

void WatchTest::listAnswersThePhonebook() {
    QFETCH(QByteArray, phonebook);
    QFETCH(QStringList, answer);
    // A name of the phonebook is sent as one "entry:" datagram, and "entries:" with the number
    // sent comes last.
    Server server(phonebook);
    server.bearer(QStringLiteral("list"), kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), answer);
}

void WatchTest::watchHeadsAreExact_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("messageBox");

    // The box quotes the received text in front of this, so the address must be that of the sender
    // in watchHeadsAreExact().
    const QString incorrect = QStringLiteral(" = incorrect Command got from 192.168.0.7");
    // "watch" and "list" must match in full; a longer word that merely begins with them is
    // reported as an incorrect command.
    QTest::newRow("watch with more") << "watchme" << QStringList{} << "watchme" + incorrect;
    QTest::newRow("list with more") << "listen" << QStringList{} << "listen" + incorrect;
    // An unwatch is recognized by its beginning, so trailing text raises no box. Without a token
    // it has no effect either.
    QTest::newRow("unwatch by its head") << "unwatch all" << QStringList{} << QString();
    // Messages for a watch client are ignored by a server, without a word.
    QTest::newRow("uplink at a server") << "uplink:none" << QStringList{} << QString();
    QTest::newRow("entry at a server") << "entry:X" << QStringList{} << QString();
    QTest::newRow("older heads keep their meaning") << "ping" << QStringList{"ready"} << QString();
    // The plain requests of watch mode are no longer served, and not reported either.
    QTest::newRow("plain watch") << "watch" << QStringList{} << QString();
    QTest::newRow("plain list") << "list" << QStringList{} << QString();
    QTest::newRow("cookie at a server") << "cookie:AAAAAAAAAAA" << QStringList{} << QString();
}

void WatchTest::watchHeadsAreExact() {
    QFETCH(QString, text);
    QFETCH(QStringList, replies);
    QFETCH(QString, messageBox);
    Server server;
    server.receive(text, kWatcherA);
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), replies);
    // An empty messageBox column means that no box may appear, so a row fails on an unexpected box
    // as well as on a missing one.
    QCOMPARE(server.fake.messageBox.shown.size(), messageBox.isEmpty() ? 0U : 1U);
    if (!messageBox.isEmpty())
        QCOMPARE(server.fake.messageBox.shown.front().text, messageBox);
    // None of these texts carries a valid token, so whatever the reply, nobody may end up
    // subscribed.
    QVERIFY(server.program->watchService().subscriptions().isEmpty());
}

// ---- Proof of return ----

void WatchTest::tokenIsTakenOnlyFromItsAddressInItsTime_data() {
    QTest::addColumn<QString>("shown");  // "issued", or a token text
    QTest::addColumn<QString>("from");
    QTest::addColumn<qint64>("atMs");
    QTest::addColumn<bool>("taken");

    // Issued to A at 150 s, in the bucket of 120 s to 240 s.
    QTest::newRow("at once") << "issued" << kWatcherA << qint64{150000} << true;
    QTest::newRow("end of its bucket") << "issued" << kWatcherA << qint64{239999} << true;
    // A token is good in its own bucket and the next one, here from 120000 to 359999. How long it
    // lasts thus depends on when in the bucket it was issued: between one and two bucket lengths.
    QTest::newRow("in the next bucket") << "issued" << kWatcherA << qint64{359999} << true;
    QTest::newRow("expired") << "issued" << kWatcherA << qint64{360000} << false;
    QTest::newRow("before it was issued") << "issued" << kWatcherA << qint64{119999} << false;
    QTest::newRow("another address") << "issued" << kWatcherB << qint64{150000} << false;
    QTest::newRow("an address it begins") << "issued"
                                          << "192.168.0.70" << qint64{150000} << false;
    // This text has the right length and alphabet and is refused for its content; the next two
    // rows already fail on length.
    QTest::newRow("garbled") << "AAAAAAAAAAA" << kWatcherA << qint64{150000} << false;
    QTest::newRow("too short") << "AAAAAAAAAA" << kWatcherA << qint64{150000} << false;
    QTest::newRow("empty") << "" << kWatcherA << qint64{150000} << false;
}

void WatchTest::tokenIsTakenOnlyFromItsAddressInItsTime() {
    QFETCH(QString, shown);
    QFETCH(QString, from);
    QFETCH(qint64, atMs);
    QFETCH(bool, taken);
    // The secret is new in each run, so no row can hold a real token.
    const ReturnTokens tokens(ReturnTokens::freshSecret());
    const QString issued = tokens.issue(kWatcherA, 150000);
    QVERIFY(isTokenText(issued));
    // The word "issued" in a row stands for the token made just above; other texts are passed on
    // as they are.
    QCOMPARE(tokens.accepts(shown == "issued" ? issued : shown, from, atMs), taken);
    // Each token is the one changed character away from failing, and another run's secret
    // makes another token.
    QString changed = issued;
    // Whatever stands at index 5 is replaced by a different letter, 'A' by 'B' and the rest by
    // 'A', so the changed text is sure to differ from the token.
    changed[5] = changed[5] == u'A' ? u'B' : u'A';
    QVERIFY(!tokens.accepts(changed, kWatcherA, 150000));
    QVERIFY(ReturnTokens(ReturnTokens::freshSecret()).issue(kWatcherA, 150000) != issued);
}

// A token is exactly 11 characters from the letters, the digits, "-" and "_". The rows change one
// of these conditions at a time.
void WatchTest::tokenTextsAreReadExactly_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("token");    // empty: not read
    QTest::addColumn<QString>("request");  // bearer only

    QTest::newRow("bearer") << "bearer:Ab0-_Ab0-_A:watch"
                            << "Ab0-_Ab0-_A"
                            << "watch";
    // The token ends at the first colon after it, and all that follows is the request, further
    // colons included.
    QTest::newRow("bearer, request with colons") << "bearer:AAAAAAAAAAA:a:b"
                                                 << "AAAAAAAAAAA"
                                                 << "a:b";
    // An empty request is still read; whether a request has a meaning is settled later, by the
    // server.
    QTest::newRow("bearer, empty request") << "bearer:AAAAAAAAAAA:"
                                           << "AAAAAAAAAAA"
                                           << "";
    QTest::newRow("bearer, short token") << "bearer:AAAAAAAAAA:watch"
                                         << ""
                                         << "";
    QTest::newRow("bearer, long token") << "bearer:AAAAAAAAAAAA:watch"
                                        << ""
                                        << "";
    QTest::newRow("bearer, no colon") << "bearer:AAAAAAAAAAA"
                                      << ""
                                      << "";
    // Padding and the two characters of ordinary base64, "+" and "/", are refused although the
    // length fits.
    QTest::newRow("bearer, padding") << "bearer:AAAAAAAAAA=:watch"
                                     << ""
                                     << "";
    QTest::newRow("bearer, base64 not url") << "bearer:AAAAAAAAA+/:watch"
                                            << ""
                                            << "";
    QTest::newRow("bearer, Latin-1 letter") << QStringLiteral("bearer:AAAAAAAAAA\u00e4:watch") << ""
                                            << "";
    QTest::newRow("cookie") << "cookie:Ab0-_Ab0-_A"
                            << "Ab0-_Ab0-_A"
                            << "";
    // A cookie holds nothing but the token, so even a lone colon after it spoils the text.
    QTest::newRow("cookie, more after it") << "cookie:AAAAAAAAAAA:"
                                           << ""
                                           << "";
    QTest::newRow("cookie, short") << "cookie:AAAAAAAAAA"
                                   << ""
                                   << "";
    QTest::newRow("cookie, bad character") << "cookie:AAAAA.AAAAA"
                                           << ""
                                           << "";
}

void WatchTest::tokenTextsAreReadExactly() {
    QFETCH(QString, text);
    QFETCH(QString, token);
    QFETCH(QString, request);
    if (text.startsWith(kBearerPrefix)) {
        const std::optional<BearerRequest> bearer = parseBearer(text);
        // The token column alone says whether reading should succeed, because an empty request is
        // valid.
        QCOMPARE(bearer.has_value(), !token.isEmpty());
        if (bearer) {
            QCOMPARE(bearer->token, token);
            QCOMPARE(bearer->request, request);
        }
        // Neither parser may accept the other's kind of text, so both are tried on each row.
        QVERIFY(!parseCookie(text));
    } else {
        QCOMPARE(parseCookie(text).value_or(QString()), token);
        QVERIFY(!parseBearer(text));
    }
}

void WatchTest::unverifiedSenderGetsAtMostThreeTimesItsBytes_data() {
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("answers");  // "cookie" for one cookie of a fresh token

    // The plain requests get no answer at all, not even a cookie.
    QTest::newRow("list") << QStringList{"list"} << QStringList{};
    QTest::newRow("watch") << QStringList{"watch"} << QStringList{};
    QTest::newRow("unwatch") << QStringList{"unwatch"} << QStringList{};
    QTest::newRow("verify") << QStringList{"verify:"} << QStringList{"cookie"};
    QTest::newRow("verify with more") << QStringList{"verify:please"} << QStringList{"cookie"};
    // A failed token is answered with a cookie instead of the list, so a guess brings no more than
    // "verify:" does.
    QTest::newRow("bearer with a guessed token")
        << QStringList{"bearer:AAAAAAAAAAA:list"} << QStringList{"cookie"};
    QTest::newRow("bearer, garbled") << QStringList{"bearer:x:watch"} << QStringList{"cookie"};
    // Six requests but two cookies: "verify:" and "bearer:list" earn one each, the four plain ones
    // nothing.
    QTest::newRow("many of each") << QStringList{"list",        "watch", "verify:",
                                                 "bearer:list", "list",  "watch"}
                                  << QStringList{"cookie", "cookie"};
}

void WatchTest::unverifiedSenderGetsAtMostThreeTimesItsBytes() {
    QFETCH(QStringList, requests);
    QFETCH(QStringList, answers);
    // The phonebook of the worst case: 256 names of 255 characters.
    QByteArray phonebook;
    // The number at the front keeps the names distinct, and the padding with 'n' brings each to
    // the full 255 characters.
    for (int i = 0; i < kMaxListedEntries; ++i)
        phonebook += QByteArray::number(i).leftJustified(kMaxPayload, 'n') + '\n';
    Server server(phonebook);
    // Someone else's subscription and a change: nothing of it goes to the forged sender.
    server.bearer(QStringLiteral("watch"), kWatcherB);
    // Adds up the bytes as they go over the wire, which is the measure for the limit at the end.
    qsizetype received = 0;
    for (const QString& request : requests) {
        server.receive(request, kWatcherA);
        received += toWire(request).size();
    }
    server.fake.time.advance(100);
    // The first 255 bytes of the phonebook are exactly its first name, so this dials entry 0.
    server.fake.simulation().dial(phonebook.left(kMaxPayload));
    server.fake.time.advance(5000);

    // Proves that the change really was announced. Without it the silence towards A would show
    // nothing.
    QVERIFY(server.sentTo(kWatcherB).size() > 1);
    // Reads the fake network directly because Server::sentTo() could hide a first cookie.
    const QStringList sent = server.fake.network.sentTo(kWatcherA);
    QCOMPARE(sent.size(), answers.size());
    for (const QString& answer : sent)
        QVERIFY2(parseCookie(answer), qPrintable(answer));
    // In the "verify" row 7 characters come in and a cookie of 7 + 11 = 18 goes out, within three
    // times 7 = 21.
    QVERIFY2(
        server.bytesTo(kWatcherA) <= kUnverifiedAnswerFactor * received,
        qPrintable(QStringLiteral("%1 bytes for %2").arg(server.bytesTo(kWatcherA)).arg(received)));
    QVERIFY(!server.program->watchService().subscriptions().contains(kWatcherA));
}

void WatchTest::bearerWithAStaleTokenGetsAFreshOne() {
    Server server;
    // The token stays cached in the fixture, so the bearer() call after the clock has moved still
    // sends this old one.
    const QString first = server.tokenOf(kWatcherA);
    QVERIFY(isTokenText(first));
    // Two buckets later the token is stale: the request is answered with a fresh token only.
    server.fake.time.advance(2 * kTokenBucketMs);
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(0);
    const QStringList answers = server.sentTo(kWatcherA);
    // The cookie that brought the first token is left out by sentTo(), so the single answer is the
    // fresh one.
    QCOMPARE(answers.size(), 1);
    const std::optional<QString> fresh = parseCookie(answers.first());
    QVERIFY(fresh && *fresh != first);
    // The stale request itself was not carried out; the sender has to repeat it with the new
    // token.
    QVERIFY(server.program->watchService().subscriptions().isEmpty());
    // With it the request is served.
    server.receive(kBearerPrefix + *fresh + QStringLiteral(":watch"), kWatcherA);
    server.fake.time.advance(0);
    // The fresh cookie still comes first in the list, because only the datagrams up to the first
    // token are skipped.
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{answers.first(), "uplink:none"}));
    // A valid token with a request of no meaning is an incorrect command.
    server.receive(kBearerPrefix + *fresh + QStringLiteral(":ping"), kWatcherA);
    server.fake.time.advance(0);
    // "ping" is a valid request when sent plainly but not inside "bearer:". It is reported in a
    // box, and the sender gets neither "ready" nor a further cookie.
    QCOMPARE(server.fake.messageBox.shown.size(), 1U);
    QCOMPARE(server.sentTo(kWatcherA).size(), 2);
}

void WatchTest::forgedUnwatchEndsNoSubscription() {
    Server server;
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(0);
    // Plain, with a guessed token, with A's own token from another address: A stays.
    server.receive(QStringLiteral("unwatch"), kWatcherA);
    server.receive(QStringLiteral("bearer:AAAAAAAAAAA:unwatch"), kWatcherA);
    // The token is real but tied to A's address, so from B it is worth as little as a guessed one.
    server.receive(kBearerPrefix + server.tokenOf(kWatcherA) + QStringLiteral(":unwatch"),
                   kWatcherB);
    server.fake.time.advance(0);
    // Checked before A's own unwatch, since otherwise the empty table at the end could be the work
    // of one of the forgeries.
    QVERIFY(server.program->watchService().subscriptions().contains(kWatcherA));
    // A's own is taken.
    server.bearer(QStringLiteral("unwatch"), kWatcherA);
    server.fake.time.advance(0);
    QVERIFY(server.program->watchService().subscriptions().isEmpty());
}

void WatchTest::sixtyFifthWatcherIsRefusedAndEvictsNobody() {
    Server server;
    // One address more than the table holds. They subscribe in this order, so the last one is sure
    // to be refused.
    QStringList watchers;
    for (int i = 0; i < kMaxWatchers + 1; ++i)
        watchers << QStringLiteral("10.0.0.%1").arg(i);
    for (const QString& ip : watchers)
        server.bearer(QStringLiteral("watch"), ip);
    server.fake.time.advance(0);
    QCOMPARE(server.program->watchService().subscriptions().size(), kMaxWatchers);
    // The refused one gets nothing at all after its cookie, now or later.
    const QString refused = watchers.last();
    // The refusal is silent, and from a client's side it looks like a server that does not know
    // watching.
    QVERIFY(server.sentTo(refused).isEmpty());
    // Renewing and refused again, at any pace: still nobody pushed out.
    for (qint64 i = 0; i < 10; ++i)
        server.bearer(QStringLiteral("watch"), refused, i * 10);
    // The ten attempts are spread over 0 to 90 ms and are all handled within this step.
    server.fake.time.advance(100);
    server.fake.simulation().dial("Home");
    server.fake.time.advance(5000);
    QVERIFY(server.sentTo(refused).isEmpty());
    // What the first watcher was told serves as the model for the other 63, so a notice lost or
    // doubled for one of them shows up.
    const QStringList told = server.sentTo(watchers.first());
    QCOMPARE(told.first(), QStringLiteral("uplink:none"));
    QCOMPARE(told.last(), QStringLiteral("uplink:8192:Home"));
    for (const QString& ip : watchers.mid(0, kMaxWatchers))
        QCOMPARE(server.sentTo(ip), told);
    // Once one of them leaves, its place is free.
    server.bearer(QStringLiteral("unwatch"), watchers.first());
    server.bearer(QStringLiteral("watch"), refused);
    server.fake.time.advance(0);
    // The new subscriber is told the state of the moment, not the changes it missed.
    QCOMPARE(server.sentTo(refused), QStringList{"uplink:8192:Home"});
}

void WatchTest::noticesAreBoundedAndTheLatestStateArrives() {
    // 40 changes 20 ms apart: four times as fast as notices may go.
    QByteArray script = "Flap\t";
    // Even steps give 3 and odd ones 8192, so neighbours differ: 3@0, 8192@20, 3@40 and on to
    // 8192@780.
    for (int i = 0; i < 40; ++i)
        script += QByteArray::number(i % 2 ? 8192 : 3) + '@' + QByteArray::number(i * 20) + ',';
    script += "8192@800\n";
    Server server(script);
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(1000);
    // The script's times count from the dial, so its start is noted for the check of the last
    // notice.
    const qint64 dialAt = server.fake.time.monotonicMs();
    server.fake.simulation().dial("Flap");
    server.fake.time.advance(5000);

    const QStringList notices = server.sentTo(kWatcherA).mid(1);
    // Still contains the answer to the watch, which notices leaves out, so the indices of the two
    // lists are one apart. The rate check compares a time with the one kMaxNoticesPerSecond places
    // earlier; if those are at least a window apart, no window holds more than the permitted
    // number.
    const std::vector<qint64> times = server.noticeTimesTo(kWatcherA);
    // The loops below pass trivially on short lists, so enough notices must have come first.
    QVERIFY(notices.size() > 2);
    // At most kMaxNoticesPerSecond in any second,
    for (std::size_t i = kMaxNoticesPerSecond; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - kMaxNoticesPerSecond] >= kNoticeWindowMs,
                 qPrintable(QString::number(times[i])));
    // never the same state twice in a row,
    for (qsizetype i = 1; i < notices.size(); ++i)
        QVERIFY(notices.at(i) != notices.at(i - 1));
    // and the state the line settled in last, within a second of its last change.
    QCOMPARE(notices.last(), QStringLiteral("uplink:8192:Flap"));
    // The script's last step is at 800 ms after the dial. A state held back by the limit must
    // follow within one window of it, or the watcher would be left with an outdated one.
    QVERIFY(times.back() <= dialAt + 800 + kNoticeWindowMs);
}

void WatchTest::listLeavesOutNamesAConnectCannotGive_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("dialable");
    QTest::newRow("plain") << "Office" << true;
    QTest::newRow("255 characters") << QString(kMaxPayload, u'x') << true;
    QTest::newRow("256 characters") << QString(kMaxPayload + 1, u'x') << false;
    QTest::newRow("Latin-1 letters") << QStringLiteral("B\u00fcro \u00ff") << true;
    QTest::newRow("beyond Latin-1") << QStringLiteral("\u0411\u044e\u0440\u043e") << false;
    // One character outside Latin-1 is enough to leave out the whole name; it is not sent with a
    // substitute.
    QTest::newRow("one character beyond") << QStringLiteral("Office\u20ac") << false;
    // An empty name passes this test, and clientKeepsTheListAnswer() shows that a client keeps one
    // as well.
    QTest::newRow("empty") << "" << true;
}

void WatchTest::listLeavesOutNamesAConnectCannotGive() {
    QFETCH(QString, name);
    QFETCH(bool, dialable);
    QCOMPARE(isDialableName(name), dialable);
}

// ---- Client ----

namespace {

const QString kServerIp = QStringLiteral("192.168.0.1");
// Both tokens have the required 11 characters; with another length the client would ignore the
// cookies as malformed.
const QString kToken = QStringLiteral("Tok3n-_Tok3");
const QString kFreshToken = QStringLiteral("Fre5h-_Fre5");

QString bearing(const QString& token, const QString& request) {
    return kBearerPrefix + token + u':' + request;
}

// A watch client after its handshake, on the fake clock, without a display.
struct Client {
    // The callbacks are in place before start() runs, and start() sends "verify:" at once, so that
    // request is the first entry of sent() in the tests below.
    Client() {
        program.msg = loadMessages(true);
        program.serverIp = kServerIp;
        program.endpoint().setRemoteHost(kServerIp);
        program.onStatusWindowUnloaded = [this] { ++ended; };
        program.watchClient = std::make_unique<WatchClient>(program, kServerIp);
        // Looks up watchClient when it is called, so leave() goes to the object present at that
        // time.
        program.onCanClose = [this] { program.watchClient->leave(); };
        program.watchClient->start();
    }
    void receive(const QString& text, qint64 delayMs = 0) {
        fake.network.deliver(toWire(text), kServerIp, delayMs);
    }
    QStringList sent() const { return fake.network.sentTo(kServerIp); }
    WatchClient& client() { return *program.watchClient; }
    // The server's answer to "verify:".
    void giveToken(const QString& token = kToken) {
        // The advance(0) makes the client handle the cookie before the helper returns, so its
        // follow-up requests can be checked right away.
        receive(kCookiePrefix + token);
        fake.time.advance(0);
    }

    FakeRuntime fake;
    // Takes its runtime from fake, which therefore has to be declared first.
    WiredClient program{fake.runtime()};
    // Counts how often the program reported its status window as unloaded for good. A window that
    // is reopened does not count.
    int ended = 0;
};

}  // namespace

void WatchTest::clientSubscribesListsAndRenews() {
    Client c;
    QCOMPARE(c.sent(), QStringList{"verify:"});
    c.giveToken();
    const QStringList subscribed{"verify:", bearing(kToken, "watch"), bearing(kToken, "list")};
    QCOMPARE(c.sent(), subscribed);
    QCOMPARE(c.client().token(), kToken);
    // One millisecond short of the renewal: nothing may have been added yet.
    c.fake.time.advance(29999);
    QCOMPARE(c.sent(), subscribed);
    c.fake.time.advance(1);
    // A renewal repeats the watch but not the list. At one every 30 seconds it falls well within
    // the 90 seconds a server keeps a subscription.
    QCOMPARE(c.sent(), subscribed + QStringList{bearing(kToken, "watch")});
    c.fake.time.advance(30000);
    QCOMPARE(c.sent().count(bearing(kToken, "watch")), 3);
}

void WatchTest::clientTakesAFreshTokenAndRepeats() {
    Client c;
    c.giveToken();
    // These two answers settle the watch and the list, which decides below what a fresh token
    // makes the client repeat.
    c.receive(QStringLiteral("uplink:none"));
    c.receive(QStringLiteral("entries:0"));
    c.fake.time.advance(30000);
    QCOMPARE(c.sent().last(), bearing(kToken, "watch"));
    // The renewal's token has expired: the server answers with a fresh one, and the renewal
    // goes again with it; the list, answered already, does not.
    const qsizetype before = c.sent().size();
    c.giveToken(kFreshToken);
    // The watch counts as unanswered again since its renewal, so it alone is repeated.
    QCOMPARE(c.sent().mid(before), QStringList{bearing(kFreshToken, "watch")});
    // The same token once more, or a text that is no token, repeats nothing.
    c.giveToken(kFreshToken);
    c.receive(QStringLiteral("cookie:short"));
    c.fake.time.advance(0);
    // An unchanged token must not trigger a repeat, or a server that kept sending it would draw a
    // request for each cookie.
    QCOMPARE(c.sent().size(), before + 1);
    QCOMPARE(c.client().token(), kFreshToken);
    // A token that comes before any answer repeats both requests.
    Client d;
    d.giveToken();
    d.giveToken(kFreshToken);
    // Skips "verify:" and the two requests sent with the first token; what remains was repeated
    // because neither had been answered.
    QCOMPARE(d.sent().mid(3),
             (QStringList{bearing(kFreshToken, "watch"), bearing(kFreshToken, "list")}));
}

void WatchTest::clientAsksAgainForALostToken() {
    Client c;
    // No cookie comes: the renewal asks again, once per renewal.
    c.fake.time.advance(30000);
    QCOMPARE(c.sent(), (QStringList{"verify:", "verify:"}));
    // Even a late token starts the normal course with watch and list.
    c.giveToken();
    QCOMPARE(c.sent().mid(2), (QStringList{bearing(kToken, "watch"), bearing(kToken, "list")}));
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
    // Any understood state makes the client count as answered, even here where it holds no token.
    QVERIFY(c.client().answered());
    // A line is printed when the code or the entry differs from the last state, so My:Office
    // follows Office with the same 8192. The last "none" is printed although the first lines said
    // the same, because the state had changed in between.
    QCOMPARE(c.fake.trace.lines,
             (QStringList{"uplink: none", "uplink: 2 Office", "uplink: 8192 Office",
                          "uplink: 8192 My:Office", "uplink: none"}));
}

void WatchTest::clientKeepsTheListAnswer() {
    Client c;
    c.receive(QStringLiteral("entry:Office"));
    // An empty name is kept and counts, so the list matches the three entries announced.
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
    // The second list replaced the first instead of being added to it, and it stops at 256 names,
    // E0 to E255, although "entries:" speaks of 300.
    QCOMPARE(c.client().entries().size(), kMaxListedEntries);
    QCOMPARE(c.client().entries().last(), QStringLiteral("E255"));
}

void WatchTest::clientSaysUnwatchOnTheWayOut() {
    Client c;
    c.giveToken();
    // stop() sends the unwatch before the window and endpoint go, so it is the last datagram to
    // leave.
    c.client().stop();
    QCOMPARE(c.sent().last(), bearing(kToken, "unwatch"));
    QVERIFY(!c.program.statusWindowLoaded());
    QCOMPARE(c.ended, 1);
    // No renewal goes out any more.
    const std::size_t count = c.fake.network.sent.size();
    // Sixty seconds would cover two renewals, so a timer left running would show.
    c.fake.time.advance(60000);
    QCOMPARE(c.fake.network.sent.size(), count);
}

void WatchTest::clientSaysUnwatchOnCanclos() {
    Client c;
    c.giveToken();
    c.receive(QStringLiteral("canclos"));
    // On the fakes the end of the program arrives as an exception thrown out of advance(). Getting
    // past that call means "canclos" had no effect.
    try {
        c.fake.time.advance(0);
        QFAIL("canclos did not end the program");
    } catch (const ProgramEnded& ended) {
        QCOMPARE(ended.status, 0);
    }
    // The request goes out through onCanClose and leave() before the program ends, so the server
    // need not wait for the subscription to expire.
    QCOMPARE(c.sent().last(), bearing(kToken, "unwatch"));
    QCOMPARE(c.ended, 1);
}

void WatchTest::clientReopensItsStatusWindow() {
    Client c;
    c.giveToken();
    // The status window of a connect closes (its user, or automatically after a result).
    const int endpoints = c.fake.network.endpointsMade;
    c.program.closeStatusWindow();
    // For a watch client the closing of the window is not the end: the program goes on with a new,
    // hidden window and a new endpoint.
    QCOMPARE(c.ended, 0);
    QVERIFY(c.program.statusWindowLoaded());
    QVERIFY(!c.program.statusWindow().isVisible());
    QCOMPARE(c.fake.network.endpointsMade, endpoints + 1);
    // The new endpoint must be pointed at the server again, or the renewal checked next would have
    // no destination.
    QCOMPARE(c.fake.network.remoteHost, kServerIp);
    // The fresh endpoint starts receiving with a renewal.
    QCOMPARE(QString::fromLatin1(c.fake.network.sent.back().data), bearing(kToken, "watch"));
}

void WatchTest::serverWithoutWatchModeIsReported_data() {
    // The Windows language identifiers 1033 and 1031 stand for English and German.
    QTest::addColumn<int>("languageId");
    QTest::addColumn<bool>("tokenGiven");  // the server answers "verify:"
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("status");  // -1: keeps running

    QTest::newRow("no answer") << 1033 << false << QString()
                               << "Kestro-Server 192.168.0.1 does not support watching" << 1;
    QTest::newRow("no answer, German")
        << 1031 << false << QString()
        << QString::fromUtf8("Kestro-Server 192.168.0.1 unterst\u00fctzt keine Beobachtung") << 1;
    // A token alone does not count as support for watching; the client waits for an answer to the
    // watch itself.
    QTest::newRow("a token, but no answer to watch")
        << 1033 << true << QString() << "Kestro-Server 192.168.0.1 does not support watching" << 1;
    QTest::newRow("answered") << 1033 << true << "uplink:none" << QString() << -1;
}

void WatchTest::serverWithoutWatchModeIsReported() {
    QFETCH(int, languageId);
    QFETCH(bool, tokenGiven);
    QFETCH(QString, answer);
    QFETCH(QString, message);
    QFETCH(int, status);

    FakeRuntime fake;
    fake.system.args = QStringLiteral("/192.168.0.1 /watch");
    fake.system.langId = static_cast<quint16>(languageId);
    // The answers are queued beforehand, because runMain() drives the fake clock itself and leaves
    // no chance to add them on the way.
    fake.network.deliver("ready", kServerIp, 300);
    if (tokenGiven)
        fake.network.deliver(toWire(kCookiePrefix + kToken), kServerIp, 1300);
    if (!answer.isEmpty())
        fake.network.deliver(toWire(answer), kServerIp, 2200);  // 1.9 s after "verify:"
    Copy copy(fake.runtime());
    int ended = 0;
    // The session is created inside runMain(), so this hook is the way to attach the counter to
    // it.
    copy.composeSession = [&ended](Session& session) {
        session.onStatusWindowUnloaded = [&ended] { ++ended; };
    };

    const std::optional<int> result = runMain(copy);
    // An empty result means that the program keeps running, which the table writes as -1.
    QCOMPARE(result.value_or(-1), status);
    QStringList exchange{"ping", "verify:"};
    if (tokenGiven)
        exchange << bearing(kToken, "watch") << bearing(kToken, "list");
    // Compares no more than the first four datagrams, so later traffic does not matter. Without a
    // token the list must end after "verify:", as neither watch nor list can go out.
    QCOMPARE(fake.network.sentTo(kServerIp).mid(0, 4), exchange);
    if (message.isEmpty()) {
        QVERIFY(fake.messageBox.shown.empty());
        QVERIFY(copy.client && copy.client->watchClient && copy.client->watchClient->answered());
        QCOMPARE(fake.trace.lines.last(), QStringLiteral("uplink: none"));
    } else {
        QCOMPARE(fake.messageBox.shown.size(), 1U);
        QCOMPARE(fake.messageBox.shown.front().text, message);
        QCOMPARE(int(fake.messageBox.shown.front().icon), int(MessageIcon::Exclamation));
        QCOMPARE(ended, 1);
        // A client that was never answered has no subscription to end and leaves without an
        // unwatch.
        QVERIFY(!fake.network.sentTo(kServerIp).contains(bearing(kToken, "unwatch")));
    }
}

void WatchTest::clientReadsUsageNoticesStrictly_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");  // empty: ignored as malformed
    const QString ignored;
    // The fields are seconds, bytes sent, bytes received, the month's bytes and the monthly limit.
    // The last may be empty, but its colon must be there.
    QTest::newRow("online with a limit")
        << "online:3600:1200:56000:1048576:10737418240"
        << "online: 3600 s, sent 1200 B, received 56000 B, month 1048576 B of 10737418240 B";
    QTest::newRow("online without a limit") << "online:0:0:0:0:"
                                            << "online: 0 s, sent 0 B, received 0 B, month 0 B";
    // The largest unsigned 64-bit value is still read exactly; the row further down that is larger
    // by one is ignored instead of wrapping round.
    QTest::newRow("online, 64 bits")
        << "online:1:18446744073709551615:2:3:"
        << "online: 1 s, sent 18446744073709551615 B, received 2 B, month 3 B";
    // Leading zeros are accepted in these numbers, while the share in "quotas:" is refused when
    // written "080".
    QTest::newRow("online, leading zeros") << "online:01:0:0:0:007"
                                           << "online: 1 s, sent 0 B, received 0 B, month 0 B of "
                                              "7 B";
    QTest::newRow("online, empty") << "online:" << ignored;
    QTest::newRow("online, four fields") << "online:1:2:3:4" << ignored;
    QTest::newRow("online, six fields") << "online:1:2:3:4:5:6" << ignored;
    QTest::newRow("online, empty field") << "online:1:2::4:" << ignored;
    QTest::newRow("online, sign") << "online:-1:2:3:4:" << ignored;
    QTest::newRow("online, plus") << "online:+1:2:3:4:" << ignored;
    QTest::newRow("online, blank") << "online: 1:2:3:4:" << ignored;
    QTest::newRow("online, limit not a number") << "online:1:2:3:4:x" << ignored;
    QTest::newRow("online, fraction") << "online:1.5:2:3:4:" << ignored;
    QTest::newRow("online, beyond 64 bits") << "online:18446744073709551616:0:0:0:" << ignored;
    // A digit from another script does not count as a number, just as in the status codes.
    QTest::newRow("online, other digits") << QStringLiteral("online:\u0661:2:3:4:") << ignored;
    QTest::newRow("quotas, 80 %") << "quotas:80:Office"
                                  << "quotas: 80 % of the monthly volume of Office";
    QTest::newRow("quotas, 100 %, colon in the name")
        << "quotas:100:My:Office"
        << "quotas: 100 % of the monthly volume of My:Office";
    // 80 and 100 are the shares that are understood; other numbers are ignored even when well
    // formed.
    QTest::newRow("quotas, other share") << "quotas:50:Office" << ignored;
    QTest::newRow("quotas, leading zero") << "quotas:080:Office" << ignored;
    QTest::newRow("quotas, no entry") << "quotas:80:" << ignored;
    QTest::newRow("quotas, no colon") << "quotas:80" << ignored;
    QTest::newRow("quotas, no share") << "quotas::Office" << ignored;
    QTest::newRow("quotas, name too long") << "quotas:80:" + QString(257, u'x') << ignored;
    QTest::newRow("idling") << "idling:5:30"
                            << "idling: hanging up in 5 s, idle for 30 min";
    // 10080 minutes are 7 * 24 * 60, the largest value taken; 10081 below is ignored.
    QTest::newRow("idling, a week") << "idling:5:10080"
                                    << "idling: hanging up in 5 s, idle for 10080 min";
    QTest::newRow("idling, no minutes") << "idling:5" << ignored;
    QTest::newRow("idling, zero minutes") << "idling:5:0" << ignored;
    QTest::newRow("idling, zero seconds") << "idling:0:30" << ignored;
    QTest::newRow("idling, beyond a week") << "idling:5:10081" << ignored;
    QTest::newRow("idling, three fields") << "idling:5:30:1" << ignored;
    QTest::newRow("idling, blank") << "idling:5: 30" << ignored;
}

void WatchTest::clientReadsUsageNoticesStrictly() {
    QFETCH(QString, text);
    QFETCH(QString, line);
    Client c;
    // A connection is announced first, so that the notice has a connected line to refer to and the
    // trace has a known beginning.
    c.receive(QStringLiteral("uplink:8192:Office"));
    c.receive(text);
    c.fake.time.advance(0);
    QStringList expected{"uplink: 8192 Office"};
    if (!line.isEmpty())
        expected << line;
    QCOMPARE(c.fake.trace.lines, expected);
    // An ignored notice leaves no line but is counted, so silence can be told apart from a notice
    // that was understood.
    QCOMPARE(c.client().malformedIgnored(), quint64(line.isEmpty() ? 1 : 0));
    // Usage is kept from a valid "online:" notice alone; "quotas:" and "idling:" print their line
    // without setting it.
    QCOMPARE(c.client().usage().has_value(), text.startsWith(kOnlinePrefix) && !line.isEmpty());
    // Only a client reads them: no box, no answer.
    QVERIFY(c.fake.messageBox.shown.empty());
}

void WatchTest::clientPrintsUsageNoticesOncePerChange() {
    Client c;
    // Sent twice at the start and once more after a new connection, to show that the comparison
    // with the last notice begins afresh there.
    const QString online = QStringLiteral("online:60:10:20:30:");
    for (const QString& text :
         {QStringLiteral("uplink:8192:Office"), online, online,
          QStringLiteral("online:120:10:20:30:"), QStringLiteral("quotas:80:Office"),
          QStringLiteral("quotas:80:Office"), QStringLiteral("quotas:100:Office"),
          QStringLiteral("idling:5:30"), QStringLiteral("idling:5:30")}) {
        c.receive(text);
    }
    c.fake.time.advance(0);
    // The same offer again after its countdown is a new one; a new connection shows its usage
    // even when it reads the same.
    const qint64 halfHourMs = qint64{30} * 60 * 1000;
    // This repeats the offer half an hour after its 5 seconds have run out, so it counts as a new
    // one; the immediate repeat above is dropped.
    c.receive(QStringLiteral("idling:5:30"), halfHourMs);
    c.receive(QStringLiteral("uplink:none"), halfHourMs + 100);
    c.receive(QStringLiteral("uplink:8192:Office"), halfHourMs + 200);
    c.receive(online, halfHourMs + 300);
    c.fake.time.advance(halfHourMs + 60000);
    // Nine notices arrive at the start and six lines come of them: the second "online:",
    // "quotas:80" and "idling:" equal the ones before and are dropped. The four sent later all
    // print.
    QCOMPARE(
        c.fake.trace.lines,
        (QStringList{"uplink: 8192 Office", "online: 60 s, sent 10 B, received 20 B, month 30 B",
                     "online: 120 s, sent 10 B, received 20 B, month 30 B",
                     "quotas: 80 % of the monthly volume of Office",
                     "quotas: 100 % of the monthly volume of Office",
                     "idling: hanging up in 5 s, idle for 30 min",
                     "idling: hanging up in 5 s, idle for 30 min", "uplink: none",
                     "uplink: 8192 Office", "online: 60 s, sent 10 B, received 20 B, month 30 B"}));
    // Dropped repeats are valid notices and must not be counted as malformed.
    QCOMPARE(c.client().malformedIgnored(), quint64{0});
}

void WatchTest::serverTellsWatchersButNoOneElse() {
    Server server;
    server.bearer(QStringLiteral("watch"), kWatcherA);
    server.fake.time.advance(0);
    // The text goes out as given, without the comparison with an earlier state that "uplink:"
    // notices undergo.
    server.program->watchService().tellAll(QStringLiteral("idling:5:30"));
    server.fake.time.advance(0);
    QCOMPARE(server.sentTo(kWatcherA), (QStringList{"uplink:none", "idling:5:30"}));
    QVERIFY(server.sentTo(kWatcherB).isEmpty());
    // Nobody watches any more: nothing goes out.
    server.bearer(QStringLiteral("unwatch"), kWatcherA);
    server.fake.time.advance(0);
    const std::size_t sent = server.fake.network.sent.size();
    server.program->watchService().tellAll(QStringLiteral("idling:5:30"));
    // Compares the total number of datagrams, so a notice to any address would be noticed, not
    // just one to A.
    QCOMPARE(server.fake.network.sent.size(), sent);
}

// ---- Console lines ----

void WatchTest::controlCharactersAreEscaped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "uplink: 8192 Office"
                           << "uplink: 8192 Office";
    // Line feed, carriage return and tab get their usual short forms, which keeps a received text
    // on one console line.
    QTest::newRow("line ends") << "a\nb\rc\td"
                               << "a\\nb\\rc\\td";
    // The backslash is doubled so that an escape can be told from the same characters in the text:
    // a real line feed reads \n, a typed backslash and n read \\n.
    QTest::newRow("backslash") << "a\\b"
                               << "a\\\\b";
    // Other control characters become \x with two hex digits. Printed raw, this sequence would
    // clear the screen of a terminal.
    QTest::newRow("escape and DEL") << QStringLiteral("\x1b[2J\x7f") << "\\x1b[2J\\x7f";
    QTest::newRow("C1 control") << QStringLiteral("x\u0085y") << "x\\x85y";
    // Character 0xfc lies above the control range that ends at 0x9f, so it passes unchanged.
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

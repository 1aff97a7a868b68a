/*
 * Tests how the client turns a server's reply into the exit status of the program. clientVerdict()
 * is checked alone with a table of request, reply text and status, where an empty result means
 * that the reply is not final. Then a whole client is wired to a fake clock, network and settings:
 * replies are queued with delays, the clock is advanced, and the program's end arrives as a
 * ProgramEnded exception thrown out of advance(). Setup has an order: settings and window first,
 * then the wait for the answer, then the replies.
 */
#include "client/client_verdict.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "ui/status_window.h"

#include <QObject>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

using Mode = ClientRequest::Mode;
// Lets addColumn<Mode>() and QFETCH carry the type in a test table. The macro has to stand outside
// any namespace.
Q_DECLARE_METATYPE(Mode)

namespace {

const QString kServer = QStringLiteral("192.168.0.1");
const QString kAutoCloseKey = QStringLiteral("Kestro/Settings/AutoClose");
// Stands for an empty verdict in the int column of the table; it cannot be mistaken for a status
// there, as those run from 0 to 3.
constexpr int kNotFinal = -1;

// A headless client whose request has gone out: its window is loaded, its endpoint receives,
// and it waits for the final answer.
struct HeadlessClient {
    HeadlessClient(Mode mode, const QString& entry, const QString& storedAutoClose) {
        // The stored setting, like the catalogue, address and headless flag below, is in place
        // before statusWindow() is called, so the window comes up with it.
        fake.settings.values[kAutoCloseKey] = storedAutoClose;
        program.msg = loadMessages(true);
        program.serverIp = kServer;
        program.headless = true;
        program.statusWindow();
        fake.network.bound = true;
        // The lambda captures this, so the object must stay where it was built: a copy's program
        // would still write to the first object's unloadedAt.
        program.onStatusWindowUnloaded = [this] { unloadedAt = fake.time.nowMs(); };
        awaitFinalAnswer(program, {mode, entry});
    }
    // Delivers the replies in turn, 10 ms apart, and runs until the program ends; the status
    // it ended with, or nullopt when it keeps running.
    std::optional<int> receive(const QStringList& replies) {
        // Three replies arrive after 0, 10 and 20 ms, and the clock then runs to 5030 ms, well
        // past the waits of 500 and 1000 ms that follow a final answer.
        qint64 delay = 0;
        for (const QString& reply : replies) {
            fake.network.deliver(toWire(reply), kServer, delay);
            delay += 10;
        }
        try {
            fake.time.advance(delay + 5000);
        } catch (const ProgramEnded& ended) {
            // The exception leaves advance() midway, so the clock still shows the moment of the
            // end, not the end of the requested span.
            endedAt = fake.time.nowMs();
            return ended.status;
        }
        return std::nullopt;
    }
    // Declared before program, which is built from its runtime: members are constructed in this
    // order and destroyed in reverse, so the fakes outlive the client.
    FakeRuntime fake;
    WiredClient program{fake.runtime()};
    // -1 means "did not happen", which keeps it apart from an event at clock time 0.
    qint64 unloadedAt = -1;
    qint64 endedAt = -1;
};

}  // namespace

// The class holds no state: each scenario builds its own client and fakes, so one that ended its
// program cannot affect the next.
class ClientVerdictTest : public QObject {
    Q_OBJECT
  private slots:
    void verdicts_data();
    void verdicts();
    void headlessClientEndsOnItsFinalAnswer_data();
    void headlessClientEndsOnItsFinalAnswer();
    void noFinalAnswerEndsAfterTheLimit();
    void firstFinalAnswerDecides();
    void onlyTheServerAskedIsBelieved();
    void withoutAwaitedAnswerTheWindowDecides();
};

void ClientVerdictTest::verdicts_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");

    const auto row = [](const char* name, Mode mode, const char* entry, const QString& text,
                        int status) {
        QTest::newRow(name) << mode << QString::fromUtf8(entry) << text << status;
    };
    const Mode c = Mode::Connect;
    const Mode d = Mode::Disconnect;
    // Connect: the line came up, or is up for the entry asked for.
    row("connected", c, "Office", "status:8192", 0);
    row("already active, same entry", c, "Office", "message:'Office'  already active", 0);
    row("already active, same entry, German", c, "Office", "message:'Office'  bereits aktiv", 0);
    // The name contains the quote and the double space that also frame it in the reply. Cutting at
    // the first inner quote would give "Bob" and a false status 3.
    row("already active, entry with quote and spaces", c, "Bob's  Line",
        "message:'Bob's  Line'  already active", 0);
    // Connect: refused or failed.
    row("8193", c, "Office", "status:8193", 2);
    row("no such connection", c, "Office", "status:No such connection found", 2);
    row("no such connection, German", c, "Office", "status:Verbindung existiert nicht", 2);
    row("connection failed", c, "Office", "status:Connection failed", 2);
    row("connection failed, German", c, "Office", "status:Verbindung ist fehlgeschlagen", 2);
    // Connect: another entry holds the line.
    row("already active, other entry", c, "Office", "message:'Home'  already active", 3);
    row("already active, other entry, German", c, "Office", "message:'Home'  bereits aktiv", 3);
    // Names are compared with case, so 'office' is another entry than Office.
    row("already active, case differs", c, "Office", "message:'office'  already active", 3);
    row("already active asked for the empty entry", c, "", "message:'Home'  already active", 3);
    // Connect: the server's dial limits or backoff refused the dial.
    row("dial refused, address limit", c, "Office",
        "message:Dial refused: too many dials from 10.0.0.7; try again in 58 min", 2);
    row("dial refused, backoff", c, "Office",
        "message:Dial refused: 'Office' failed (failures in a row: 3); try again in 20 s", 2);
    row("dial refused, German", c, "Office",
        "message:W\u00e4hlen abgewiesen: zu viele W\u00e4hlversuche; erneut versuchen in 3 min", 2);
    // The beginning "Dial refused: " alone decides, whatever reason follows, even none. The two
    // rows on refusals below show that it must match in case and stand at the start of the text.
    row("dial refused, another reason later", c, "Office", "message:Dial refused: ", 2);
    // Connect: progress, and answers that belong to a disconnect.
    row("dial refused in other case", c, "Office", "message:dial refused: too many dials",
        kNotFinal);
    row("dial refused inside the text", c, "Office", "message:'Dial refused: '  already",
        kNotFinal);
    row("connecting with", c, "Office", "message:Connecting with 'Office'", kNotFinal);
    row("making connection", c, "Office", "status:2", kNotFinal);
    row("cancelled", c, "Office", "status:0", kNotFinal);
    // 4294975488 is 2^32 + 8192. Cut down to 32 bits it would read as 8192 and pass for a
    // connection.
    row("code beyond 32 bits", c, "Office", "status:4294975488", kNotFinal);
    row("disconnected is not a connect answer", c, "Office", "status:Disconnected", kNotFinal);
    row("already active without the quotes", c, "Office", "message:Office  already active",
        kNotFinal);
    row("already active, one space only", c, "Office", "message:'Office' already active",
        kNotFinal);
    // Fixed texts have to match as a whole; one extra space makes the reply not final.
    row("result with a trailing space", c, "Office", "status:Connection failed ", kNotFinal);
    row("ping", c, "Office", "ping", kNotFinal);
    // A server that requires a key this client lacks: the request could not start.
    row("key required", c, "Office", "message:Key required", 1);
    row("key required, German", c, "Office", "message:Key ben\u00f6tigt", 1);
    row("key required, disconnect", d, "", "message:Key required", 1);
    // Unlike a refused dial, this text is no prefix: an added "!" is enough to make it unknown.
    row("key required with more after it", c, "Office", "message:Key required!", kNotFinal);
    // Disconnect.
    row("disconnected", d, "", "status:Disconnected", 0);
    row("disconnected, German", d, "", "status:Verbindung wurde getrennt", 0);
    row("disconnect denied", d, "", "status:Disconnect denied", 2);
    row("disconnect denied, German", d, "", "status:Beenden wurde abgewiesen!", 2);
    row("no active connection", d, "", "status:No active connection found", 2);
    row("no active connection, German", d, "", "status:Keine Verbindung aktiv!", 2);
    // The mode selects which replies count: 8193 ends a connect with 2 but says nothing about a
    // disconnect.
    row("codes are no disconnect answer", d, "", "status:8193", kNotFinal);
    row("already active is no disconnect answer", d, "", "message:'Office'  already active",
        kNotFinal);
    row("no such connection is no disconnect answer", d, "", "status:No such connection found",
        kNotFinal);
    row("dial refused is no disconnect answer", d, "", "message:Dial refused: too many dials",
        kNotFinal);
}

void ClientVerdictTest::verdicts() {
    QFETCH(Mode, mode);
    QFETCH(QString, entry);
    QFETCH(QString, text);
    QFETCH(int, status);

    // Both catalogues are passed, so the verdict does not depend on which language the server
    // answers in.
    const std::optional<int> verdict = clientVerdict({mode, entry}, text, builtInCatalogues());
    QCOMPARE(verdict.value_or(kNotFinal), status);
    // Every final answer is known in both languages: one catalogue alone knows only its own.
    const std::array<Catalogue, 1> englishOnly{loadMessages(true)};
    // These words pick out German texts. A German row added to the table gets this second check
    // only if its text contains one of them.
    if (text.contains(QStringLiteral("aktiv")) || text.contains(QStringLiteral("Verbindung")) ||
        text.contains(QStringLiteral("Beenden"))) {
        QCOMPARE(clientVerdict({mode, entry}, text, englishOnly), std::nullopt);
    }
}

void ClientVerdictTest::headlessClientEndsOnItsFinalAnswer_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("storedAutoClose");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("waitMs");  // from the final answer to the unload
    QTest::addColumn<QString>("lower");

    // Progress replies put before the final one, to show that they neither end the wait nor set
    // the status.
    const QStringList connecting{"message:Connecting with 'Office'", "status:2"};
    QTest::newRow("connected, auto close off")
        << Mode::Connect << "0" << (connecting + QStringList{"status:8192"}) << 0 << 500
        << "Connectected!";
    // Same expectations as the row before: without a display the stored check box changes neither
    // status nor timing.
    QTest::newRow("connected, auto close on")
        << Mode::Connect << "1" << (connecting + QStringList{"status:8192"}) << 0 << 500
        << "Connectected!";
    QTest::newRow("8193 while making connection")
        << Mode::Connect << "1" << (connecting + QStringList{"status:8193"}) << 2 << 500
        << "Connection failed";
    QTest::newRow("no such connection")
        << Mode::Connect << "0"
        << QStringList{"message:Connecting with 'Office'", "status:No such connection found"} << 2
        << 1000 << "No such connection found";
    // The lower line keeps its "..." because this answer is a message: reply, not a status: reply.
    QTest::newRow("already active, other entry")
        << Mode::Connect << "0" << QStringList{"message:'Home'  already active"} << 3 << 1000
        << "...";
    QTest::newRow("disconnected") << Mode::Disconnect << "0" << QStringList{"status:Disconnected"}
                                  << 0 << 1000 << "Disconnected";
    // The check box would close the window with status 0; the script learns of the refusal.
    QTest::newRow("disconnect denied, auto close on")
        << Mode::Disconnect << "1" << QStringList{"status:Disconnect denied"} << 2 << 1000
        << "Disconnect denied";
}

void ClientVerdictTest::headlessClientEndsOnItsFinalAnswer() {
    QFETCH(Mode, mode);
    QFETCH(QString, storedAutoClose);
    QFETCH(QStringList, replies);
    QFETCH(int, status);
    QFETCH(int, waitMs);
    QFETCH(QString, lower);

    HeadlessClient client(mode, mode == Mode::Connect ? QStringLiteral("Office") : QString(),
                          storedAutoClose);
    // Taken before the run and read after it, so the window object has to outlive its own unload.
    StatusWindow& window = client.program.statusWindow();
    // The final answer is the last reply and the clock starts at 0, so with three replies it comes
    // at 20 ms.
    const qint64 finalAt = 10 * (replies.size() - 1);
    QCOMPARE(client.receive(replies), status);
    // The wait ends on the first tick past its length.
    const qint64 waited = client.unloadedAt - finalAt;
    // For a wait of 500 ms and a final answer at 20 ms, the unload must fall between 520 and 525
    // ms.
    QVERIFY2(waited >= waitMs && waited <= waitMs + 5, qPrintable(QString::number(waited)));
    // Program and window end in the same millisecond: nothing else is waited for once the window
    // is unloaded.
    QCOMPARE(client.endedAt, client.unloadedAt);
    QCOMPARE(window.lowerText(), lower);
    QVERIFY(client.fake.trace.lines.endsWith(QStringLiteral("closed")));
    // Unloaded with its unload steps: the stored setting is written back unchanged.
    QCOMPARE(client.fake.settings.writes, QStringList{kAutoCloseKey + '=' + storedAutoClose});
    QVERIFY(client.fake.network.closed);
}

void ClientVerdictTest::noFinalAnswerEndsAfterTheLimit() {
    HeadlessClient client(Mode::Connect, QStringLiteral("Office"), QStringLiteral("1"));
    client.fake.network.deliver("message:Connecting with 'Office'", kServer);
    // Progress at 100 ms must not restart the limit. If it did, the end would come 100 ms later
    // than the checks below demand.
    client.fake.network.deliver("status:2", kServer, 100);
    // Stops one millisecond short of the limit, so that the single step below pins the end to the
    // exact time.
    client.fake.time.advance(kFinalAnswerLimitMs - 1);
    QVERIFY(client.program.statusWindowLoaded());
    try {
        client.fake.time.advance(1);
        // Reached only if advance() returned normally, that is, if the program was still running
        // at the limit.
        QFAIL("the program did not end at the limit");
    } catch (const ProgramEnded& ended) {
        QCOMPARE(ended.status, ClientExit::NoFinalAnswer);
    }
    QCOMPARE(client.fake.time.nowMs(), kFinalAnswerLimitMs);
    QCOMPARE(client.unloadedAt, kFinalAnswerLimitMs);
    QCOMPARE(client.fake.settings.writes, QStringList{kAutoCloseKey + "=1"});
}

void ClientVerdictTest::onlyTheServerAskedIsBelieved() {
    // Forged results and "canclos" from a third address, or from the server's address but
    // another port (any local user of the server's host), change nothing; the server's own
    // answer still decides.
    HeadlessClient client(Mode::Connect, QStringLiteral("Office"), QStringLiteral("1"));
    client.program.port = 80;
    FakeNetwork& network = client.fake.network;
    const QString forger = QStringLiteral("192.168.0.66");
    const QString lowerBefore = client.program.statusWindow().lowerText();
    // The forger first uses the right port, so that only the address gives it away; further down
    // the right address comes with a wrong port. Each check is thus tested on its own.
    network.senderPort = 80;
    network.deliver("status:8192", forger);
    network.deliver("message:'Office'  already active", forger, 10);
    network.deliver("canclos", forger, 20);
    network.senderPort = 40000;
    network.deliver("status:8192", kServer, 30);
    network.deliver("canclos", kServer, 40);
    // Long enough for any wait after a final answer: had one of the five datagrams counted, the
    // program would have ended here and the uncaught exception would fail the test.
    client.fake.time.advance(5000);
    network.senderPort = 80;
    QVERIFY(client.program.statusWindowLoaded());
    // Three datagrams from the other address and two from the other port.
    QCOMPARE(client.program.datagramsFromOthersIgnored, 5u);
    QCOMPARE(client.program.statusWindow().lowerText(), lowerBefore);
    // The port is back at 80, so this reply passes both checks and shows that the client was still
    // listening.
    QCOMPARE(client.receive({"status:8192"}), ClientExit::LineAsAsked);
}

void ClientVerdictTest::firstFinalAnswerDecides() {
    // During the wait after "Disconnect denied" the endpoint is still open; a "Disconnected"
    // arriving then is shown but neither starts a second wait nor changes the status.
    HeadlessClient client(Mode::Disconnect, QString(), QStringLiteral("0"));
    // The second reply comes at 10 ms, inside the wait of 1000 ms. Taken as the verdict, it would
    // give 0 instead of 2.
    QCOMPARE(client.receive({"status:Disconnect denied", "status:Disconnected"}), 2);
    // A wait started again at 10 ms could not end before 1010, which is outside this range.
    QVERIFY(client.unloadedAt >= 1000 && client.unloadedAt <= 1005);
    const QStringList& trace = client.fake.trace.lines;
    const qsizetype denied = trace.indexOf(QStringLiteral("lower: Disconnect denied"));
    // The trace proves that the late reply was displayed after the refusal and not dropped.
    QVERIFY2(denied >= 0 && trace.indexOf(QStringLiteral("lower: Disconnected")) > denied,
             qPrintable(trace.join('|')));
    QCOMPARE(trace.last(), QStringLiteral("closed"));
    QCOMPARE(trace.count(QStringLiteral("closed")), 1);
}

void ClientVerdictTest::withoutAwaitedAnswerTheWindowDecides() {
    // With a display nobody waits for a final answer: the check box alone closes the window.
    FakeRuntime fake;
    fake.settings.values[kAutoCloseKey] = QStringLiteral("0");
    // awaitFinalAnswer() is not called for this client, and headless is not set.
    WiredClient program{fake.runtime()};
    program.msg = loadMessages(true);
    program.serverIp = kServer;
    program.statusWindow();
    fake.network.bound = true;
    fake.network.deliver("status:No such connection found", kServer);
    fake.network.deliver("status:8192", kServer, 10);
    // Runs past the limit for a final answer as well, to show that the limit does not apply here.
    // A ProgramEnded thrown by this call would fail the test.
    fake.time.advance(kFinalAnswerLimitMs + 1000);
    QVERIFY(program.statusWindowLoaded());
    // Both replies would be final for an awaited connect; here the later one just replaces the
    // earlier text.
    QCOMPARE(program.statusWindow().lowerText(), QStringLiteral("Connectected!"));
}

KESTRO_TEST_MAIN(ClientVerdictTest)
#include "test_client_verdict.moc"

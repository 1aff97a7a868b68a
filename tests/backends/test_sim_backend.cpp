/*
 * Tests the simulated dial-up backend: how phonebook text becomes entries with timed scripts, and
 * how a dialled entry then runs through its script. No real time passes: each simulation gets a
 * FakeTimeService, and states, byte counters and listings are read after the test has advanced
 * that clock. The tests of running connections dial an entry, move the clock to the instant of
 * interest and look the connection up by its handle. The last test goes through the
 * ConnectionBackend interface and the query functions instead.
 */
#include "backends/sim_backend.h"
#include "dialup/connection_queries.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"

#include <QTemporaryDir>

using namespace kestro;
using kestro::testing::FakeTimeService;

namespace {

// State of `handle` as text: "-" when the connection is not there.
QString stateText(SimBackend& sim, quint32 handle) {
    // The state is optional, so a connection in state 0 gives "0" while a missing one gives "-"; a
    // plain number could not keep the two apart.
    const auto state = sim.connectionState(handle);
    return state ? QString::number(*state) : QStringLiteral("-");
}

QList<QByteArray> listedNames(SimBackend& sim) {
    QList<QByteArray> names;
    for (const auto& c : sim.activeConnections())
        names << c.entryName;
    return names;
}

// Returns 0 for no connection as well as for several, so callers must rule out 0 before they use
// the handle.
quint32 onlyHandle(SimBackend& sim) {
    const auto connections = sim.activeConnections();
    return connections.size() == 1 ? connections.first().handle : 0;
}

}  // namespace

// Qt Test runs each private slot as a test, once per row if a slot of the same name with _data
// exists. The class has no data members; every test builds what it needs, so the tests do not
// depend on their order.
class SimBackendTest : public QObject {
    Q_OBJECT

  private slots:
    void phonebookNames_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<QByteArray>>("names");
        QTest::newRow("built-in") << SimBackend::builtInPhonebook()
                                  << QList<QByteArray>{"Office", "Home"};
        QTest::newRow("CRLF") << QByteArray("Office\r\nHome\r\n")
                              << QList<QByteArray>{"Office", "Home"};
        QTest::newRow("comments and blank lines")
            << QByteArray("# phonebook\n\nOffice\n  \n\t\n#Home\nTravel")
            << QList<QByteArray>{"Office", "Travel"};
        // No spaces are trimmed: a name runs up to the tab or the end of its line, so " a b \t0@0"
        // gives " a b ".
        QTest::newRow("spaces are part of the name")
            << QByteArray(" Office\nHome \n a b \t0@0")
            << QList<QByteArray>{" Office", "Home ", " a b "};
        QTest::newRow("inner hash and quote")
            << QByteArray("A#1\nMy \"ISP\"") << QList<QByteArray>{"A#1", "My \"ISP\""};
        QTest::newRow("name missing") << QByteArray("\t0@0\nHome") << QList<QByteArray>{"Home"};
        QTest::newRow("second entry of a name")
            << QByteArray("Home\t0@0\nHome\tnone") << QList<QByteArray>{"Home"};
        // Empty text means a phonebook without entries; it does not bring in the built-in one.
        QTest::newRow("empty") << QByteArray() << QList<QByteArray>{};
    }
    void phonebookNames() {
        QFETCH(QByteArray, text);
        QFETCH(QList<QByteArray>, names);
        FakeTimeService time;
        SimBackend sim(time, text);
        QCOMPARE(sim.phonebookEntries(), names);
    }

    void scripts_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("steps");  // "state@ms" joined by ","
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<int>("warnings");
        QTest::newRow("default") << QByteArray("A") << SimBackend::kDefaultScript << 0u << 0;
        // A tab with nothing after it gets the default script, unlike "none" in the next row,
        // which gives a script without steps and no warning.
        QTest::newRow("empty script") << QByteArray("A\t") << SimBackend::kDefaultScript << 0u << 0;
        QTest::newRow("none") << QByteArray("A\tnone") << "" << 0u << 0;
        QTest::newRow("with rate") << QByteArray("A\t8192@10\t2000") << "8192@10" << 2000u << 0;
        QTest::newRow("spaces around steps")
            << QByteArray("A\t 3@10 , 8192@20 ") << "3@10,8192@20" << 0u << 0;
        // The sort by time has to be stable: 8192@30 moves to the end, while 3@10 and 4@10 stay in
        // the order in which they were written.
        QTest::newRow("out of order, same time keeps listing order")
            << QByteArray("A\t8192@30,3@10,4@10") << "3@10,4@10,8192@30" << 0u << 0;
        QTest::newRow("nothing after gone")
            << QByteArray("A\t1@0,gone@50,8192@60") << "1@0,gone@50" << 0u << 0;
        // Seven of the nine steps are dropped, with one warning each. 4294967295 is the largest
        // 32-bit state and stays; 4294967296 is one too large. A sign, a missing half or a second
        // @ also spoils a step.
        QTest::newRow("bad steps skipped")
            << QByteArray("A\t1@0,x@5,2@-3,3@,@4,4@4@4,+5@5,4294967296@1,4294967295@9")
            << "1@0,4294967295@9" << 0u << 7;
        // One bad step gives two warnings here, and the script stays empty instead of falling back
        // to the default.
        QTest::newRow("no usable step") << QByteArray("A\tjunk") << "" << 0u << 2;
        QTest::newRow("bad rate") << QByteArray("A\t8192@0\tfast") << "8192@0" << 0u << 1;
        QTest::newRow("rate too large")
            << QByteArray("A\t8192@0\t4294967296") << "8192@0" << 0u << 1;
        QTest::newRow("interface") << QByteArray("A\t8192@0\t5\tppp0") << "8192@0" << 5u << 0;
        QTest::newRow("field after the interface")
            << QByteArray("A\t8192@0\t5\tppp0\tx") << "8192@0" << 5u << 1;
    }
    void scripts() {
        QFETCH(QByteArray, line);
        QFETCH(QString, steps);
        QFETCH(quint32, rate);
        QFETCH(int, warnings);
        QStringList problems;
        const auto entries = SimBackend::parsePhonebook(line, &problems);
        // Also guards entries[0] below, because a failed QCOMPARE returns from the test.
        QCOMPARE(entries.size(), 1);
        QStringList parsed;
        for (const auto& step : entries[0].script) {
            parsed << (step.gone ? QStringLiteral("gone") : QString::number(step.state)) + '@' +
                          QString::number(step.atMs);
        }
        QCOMPARE(parsed.join(','), steps);
        QCOMPARE(entries[0].bytesPerSecond, rate);
        QCOMPARE(problems.size(), warnings);
    }

    void defaultScriptTiming_data() {
        QTest::addColumn<qint64>("atMs");
        QTest::addColumn<QString>("state");
        QTest::newRow("at the dial") << 0ll << "0";
        // The rows sit on both sides of a change: the state is still 0 at 149 ms and 1 at 150 ms,
        // so a step applies from its own millisecond on.
        QTest::newRow("149") << 149ll << "0";
        QTest::newRow("150") << 150ll << "1";
        QTest::newRow("699") << 699ll << "2";
        QTest::newRow("700") << 700ll << "3";
        QTest::newRow("1000") << 1000ll << "5";
        QTest::newRow("1400") << 1400ll << "14";
        QTest::newRow("1799") << 1799ll << "14";
        QTest::newRow("1800") << 1800ll << "8192";
        QTest::newRow("an hour later") << 3600000ll << "8192";
    }
    void defaultScriptTiming() {
        QFETCH(qint64, atMs);
        QFETCH(QString, state);
        FakeTimeService time;
        // Dialling at clock time 12345 instead of 0 shows that step times count from the dial: the
        // step at 150 ms falls at 12495.
        time.advance(12345);
        SimBackend sim(time);
        sim.dial("Office");
        time.advance(atMs);
        const quint32 handle = onlyHandle(sim);
        QVERIFY(handle != 0);
        QCOMPARE(stateText(sim, handle), state);
    }

    void connectionLifetime() {
        FakeTimeService time;
        SimBackend sim(time, "Late\t3@100,8193@300,gone@500\n");
        sim.dial("Late");
        QVERIFY(sim.activeConnections().isEmpty());  // not before its first step
        time.advance(99);
        QVERIFY(sim.activeConnections().isEmpty());
        // 99 + 1 reaches the first step at exactly 100 ms; the two advances of 200 below land on
        // 300 and 500 in the same way.
        time.advance(1);
        const quint32 handle = onlyHandle(sim);
        QCOMPARE(stateText(sim, handle), "3");
        time.advance(200);
        QCOMPARE(stateText(sim, handle), "8193");  // disconnected, still listed
        time.advance(200);
        QVERIFY(sim.activeConnections().isEmpty());
        QCOMPARE(stateText(sim, handle), "-");
        QVERIFY(!sim.byteCounters(handle));

        // The line is free again; the next dial gets a new handle.
        sim.dial("Late");
        // The second dial starts the script afresh, so the connection shows only after another 100
        // ms.
        time.advance(100);
        const quint32 again = onlyHandle(sim);
        QVERIFY(again != 0 && again != handle);
    }

    void dialsThatMakeNoConnection_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("dialer fails") << QByteArray("Broken");
        QTest::newRow("not in the phonebook") << QByteArray("Nowhere");
        QTest::newRow("other case") << QByteArray("office");
        // Both steps are at 0 ms and keep their listed order, so gone comes first and the 8192
        // after it is dropped.
        QTest::newRow("gone at once") << QByteArray("Vanish");
    }
    void dialsThatMakeNoConnection() {
        QFETCH(QByteArray, entry);
        FakeTimeService time;
        SimBackend sim(time, "Office\nBroken\tnone\nVanish\tgone@0,8192@0\n");
        sim.dial(entry);
        for (int i = 0; i < 10; ++i) {
            QVERIFY(sim.activeConnections().isEmpty());
            time.advance(1000);
        }
    }

    void hangUpRemovesAtOnce() {
        FakeTimeService time;
        SimBackend sim(time);
        sim.dial("Office");
        time.advance(2000);
        const quint32 handle = onlyHandle(sim);
        sim.hangUp(handle);
        QVERIFY(sim.activeConnections().isEmpty());
        QCOMPARE(stateText(sim, handle), "-");
        sim.hangUp(handle);  // a second hang-up changes nothing
        sim.dial("Office");
        // No advance is needed before this: the default script has a step at 0 ms, so the new
        // connection is listed right at the dial.
        const quint32 again = onlyHandle(sim);
        QVERIFY(again != 0 && again != handle);
    }

    void severalConnections() {
        FakeTimeService time;
        SimBackend sim(time, "Office\t0@0,8192@500\nHome\t0@0,8192@100\nTravel\t0@0\n");
        sim.dial("Home");
        time.advance(50);
        sim.dial("Office");
        // Had this dial restarted the script, Home would be only 50 ms into it at the checks below
        // and still in state 0, not 8192.
        sim.dial("Home");  // its line is busy: ignored
        time.advance(50);
        sim.dial("Travel");
        // The list follows the order of dialling, not that of the phonebook, which names Office
        // first.
        QCOMPARE(listedNames(sim), (QList<QByteArray>{"Home", "Office", "Travel"}));
        const auto connections = sim.activeConnections();
        QVERIFY(connections[0].handle != 0);
        QVERIFY(connections[0].handle != connections[1].handle);
        QVERIFY(connections[1].handle != connections[2].handle);
        QVERIFY(connections[0].handle != connections[2].handle);
        QCOMPARE(stateText(sim, connections[0].handle), "8192");
        QCOMPARE(stateText(sim, connections[1].handle), "0");

        sim.hangUp(connections[1].handle);
        QCOMPARE(listedNames(sim), (QList<QByteArray>{"Home", "Travel"}));
        // Handle 0 stays free to mean "no connection", as onlyHandle() uses it.
        QVERIFY(!sim.connectionState(0));
    }

    void trafficCounters_data() {
        QTest::addColumn<QByteArray>("phonebook");
        QTest::addColumn<qint64>("afterMs");
        QTest::addColumn<quint64>("transmitted");
        QTest::addColumn<quint64>("received");
        // Connected from 1000 to 3000 ms and again from 4000 ms, at 1000 bytes/s for both
        // directions together. At 3500 ms that makes 2 s or 2000 bytes, 1000 each way; at 5000 ms
        // it is 3 s and 1500 each way.
        const QByteArray flaky("L\t2@0,8192@1000,14@3000,8192@4000\t1000");
        QTest::newRow("before connected") << flaky << 999ll << 0ull << 0ull;
        QTest::newRow("one second connected") << flaky << 2000ll << 500ull << 500ull;
        QTest::newRow("not counting while not connected") << flaky << 3500ll << 1000ull << 1000ull;
        QTest::newRow("connected again") << flaky << 5000ll << 1500ull << 1500ull;
        QTest::newRow("fractions of a second") << flaky << 1333ll << 166ull << 167ull;
        QTest::newRow("odd byte is received")
            << QByteArray("L\t8192@0\t3") << 1000ll << 1ull << 2ull;
        QTest::newRow("no rate") << QByteArray("L\t8192@0") << 10000ll << 0ull << 0ull;
        // 4294967295 bytes/s for 200 days: far beyond 32 bits, still exact.
        QTest::newRow("long and fast") << QByteArray("L\t8192@0\t4294967295") << 17280000000ll
                                       << 37108517428800000ull << 37108517428800000ull;
    }
    // In the last row the rate times the milliseconds is about 7.4e19, more than the 1.8e19 that
    // 64 bits can hold, so multiplying the two in 64 bits before dividing by 1000 would overflow.
    void trafficCounters() {
        QFETCH(QByteArray, phonebook);
        QFETCH(qint64, afterMs);
        QFETCH(quint64, transmitted);
        QFETCH(quint64, received);
        FakeTimeService time;
        SimBackend sim(time, phonebook);
        sim.dial("L");
        time.advance(afterMs);
        const auto counters = sim.byteCounters(onlyHandle(sim));
        QVERIFY(counters);
        QCOMPARE(counters->transmitted, transmitted);
        QCOMPARE(counters->received, received);
    }

    void unknownHandles() {
        FakeTimeService time;
        SimBackend sim(time);
        QVERIFY(!sim.connectionState(1));
        QVERIFY(!sim.byteCounters(1));
        sim.hangUp(1);
        QVERIFY(sim.activeConnections().isEmpty());
    }

    void phonebookFromItsFile() {
        FakeTimeService time;
        QTemporaryDir dir;
        const QString path = dir.filePath("phonebook.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Uni\t8192@0\t100\r\n");
        // Closing flushes the buffered text to the file; without it the reads below could miss the
        // entry.
        file.close();

        QCOMPARE(SimBackend::fromPhonebookFile(time, path)->phonebookEntries(),
                 QList<QByteArray>{"Uni"});
        // Has to be registered before the call that logs the warning. Qt Test also fails the test
        // if the warning does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot read the phonebook"));
        QVERIFY(SimBackend::fromPhonebookFile(time, dir.filePath("missing.txt"))
                    ->phonebookEntries()
                    .isEmpty());
        // An empty path selects the built-in phonebook, whereas a path that cannot be read gives
        // one without entries.
        QCOMPARE(SimBackend::fromPhonebookFile(time, QString())->phonebookEntries(),
                 (QList<QByteArray>{"Office", "Home"}));
    }

    // The whole path of a dial: the entry's name reaches the simulation, and the connection
    // shows up through the server's queries.
    void dialThroughTheSystem() {
        FakeTimeService time;
        SimBackend sim(time, "My \"ISP\"\nOffice\n");
        ConnectionBackend& ras = sim;
        QVERIFY(entryExists(ras, "My \"ISP\""));
        dialEntry(ras, "My \"ISP\"");
        time.advance(500);
        const quint32 handle = findConnection(ras, "My \"ISP\"");
        QVERIFY(handle != 0);
        QCOMPARE(getConnState(ras, handle), 2u);
        // 500 + 1300 ms reaches the step to 8192 at 1800 ms in the default script.
        time.advance(1300);
        QCOMPARE(getConnState(ras, handle), ConnState::Connected);
        QCOMPARE(getActiveConnection(ras), "My \"ISP\"");
        ras.hangUp(handle);
        QCOMPARE(getActiveConnection(ras), QString());
        // The query reports a missing connection as 0, where connectionState() gives an empty
        // result.
        QCOMPARE(getConnState(ras, handle), 0u);
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included here, after the
// class.
KESTRO_TEST_MAIN(SimBackendTest)
#include "test_sim_backend.moc"

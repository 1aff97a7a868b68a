/*
 * Checks how the usage recorder turns dials, line changes and counter readings into stored
 * sessions, monthly volumes and limit notices. Two rigs drive it on a fake clock: one plays
 * scripted phonebook lines and passes line changes on to the recorder, the other lets a test set
 * the counters and trigger looks by hand. Time moves only when a test moves it, so byte counts and
 * timestamps can be compared exactly. Rows are read either from a fake store in memory or from a
 * real SQLite file through a second, read-only connection. What is set up before start() counts as
 * the past, be it stored sessions or lines already up, so the order of set-up and start() is part
 * of many cases. The last test sends a connect request through a whole wired server.
 */
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "dialup/connection_queries.h"
#include "dialup/line_meter.h"
#include "fakes/fake_runtime.h"
#include "fakes/fake_usage_store.h"
#include "fakes/scripted_backend.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "server/uplink_server.h"
#include "ui/status_window.h"
#include "usage/sqlite_usage_store.h"
#include "usage/usage_recorder.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <limits>
#include <memory>
#include <optional>

using namespace kestro;
using namespace kestro::testing;

namespace {

// Rates are bytes per second while connected (8192); the fake clock makes every count exact.
const QByteArray kPhonebook =
    "Office\t0@0,8192@1000\t1000\n"
    "Flaky\t0@0,8192@1000,gone@61000\t1000\n"
    "Dead\tnone\n"
    "Short\t0@0,8193@500,gone@600\n"
    "Slow\t0@0,5@100\n"
    "Burst\t0@0,8192@200,gone@7200\t200000\n";
// The requester's address, used both for dials noted directly at the recorder and for the request
// sent over the fake network.
const QString kRequester = QStringLiteral("10.0.0.7");
constexpr qint64 kMinuteMs = 60000;
// 2026-04-01T00:00:00Z; the fake wall clock starts at 2026-03-15T10:00:00Z.
constexpr qint64 kAprilFirstMs = qint64{1775001600} * 1000;

using Notices = QList<QPair<QString, int>>;

// The recorder on the simulated service and the fake clock, told of every change as the
// server tells it.
struct SimRig {
    // The simulation is put in place before the meter is built, because the meter is handed the
    // backend that ras() yields at that moment. The callbacks are set here, ahead of any start(),
    // since start() itself can announce limits reached by earlier sessions.
    explicit SimRig(UsageStore* store, VolumeLimits limits = {}) {
        fake.useSimulation(kPhonebook);
        meter = std::make_unique<LineMeter>(fake.time, ras());
        recorder = std::make_unique<UsageRecorder>(fake.time, *meter, store, std::move(limits),
                                                   QStringLiteral("sim"));
        // From here on changes reach look() even if the test has not called start() yet, as when a
        // line is dialled before the recorder starts.
        ras().setChangeListener([this] { recorder->look(); });
        recorder->onStoreFailed = [this](const QString& error) { storeFailures << error; };
        recorder->onLimitReached = [this](const QString& entry, int percent) {
            notices << qMakePair(entry, percent);
        };
    }
    // The listener captures this rig. It is replaced by an empty one before the members are
    // destroyed, so that no change can call into a recorder that is already gone.
    ~SimRig() { ras().setChangeListener({}); }
    ConnectionBackend& ras() { return fake.runtime().backend; }
    qint64 t0() const { return fake.time.utcStartMs; }
    // The requester is noted before the line exists, so that the recorder can match the line to it
    // when it appears. An empty requester skips the note and thereby plays a connection made
    // outside the server. Advancing by 0 lets the script's step at 0 take effect without moving
    // the time.
    void dial(const QByteArray& entry, const QString& requester = kRequester) {
        if (!requester.isEmpty())
            recorder->noteDialStarted(QString::fromLatin1(entry), requester);
        fake.simulation().dial(entry);
        fake.time.advance(0);
    }
    // Gives the handle of the first listed connection of that entry, or 0 if none is listed.
    quint32 handleOf(const QString& entry) {
        for (const ActiveConnection& c : activeConnections(ras())) {
            if (c.entryName == entry)
                return c.handle;
        }
        return 0;
    }
    // The server's own hang-up: noted first, then done.
    void hangUp(const QString& entry) {
        // The handle is looked up once, while the line is still listed. The note must come before
        // the hang-up: it marks the ending as requested, and a line that vanishes without it is
        // recorded as Dropped.
        const quint32 handle = handleOf(entry);
        recorder->noteHangUp(handle, UsageEnding::Request);
        ras().hangUp(handle);
        fake.time.advance(0);
    }

    // The order of declaration matters: members are destroyed in reverse, so the recorder goes
    // before the meter and the meter before the clock and backend they were built on.
    FakeRuntime fake;
    std::unique_ptr<LineMeter> meter;
    std::unique_ptr<UsageRecorder> recorder;
    QStringList storeFailures;
    Notices notices;
};

// The recorder on a backend whose counters the test sets.
struct ScriptedRig {
    // No change listener is set here. The recorder notices a change only when the test calls
    // look() or when the clock reaches its next look.
    explicit ScriptedRig(UsageStore* store, VolumeLimits limits = {})
        : recorder(time, meter, store, std::move(limits), QStringLiteral("scripted")) {
        backend.entries = {"Office"};
        recorder.onLimitReached = [this](const QString& entry, int percent) {
            notices << qMakePair(entry, percent);
        };
    }
    // Puts the line in the backend's tables without telling the recorder. The caller decides
    // whether start() finds it already up or a later look() finds it new, which changes how the
    // first counters are counted.
    void connect(quint32 handle, quint64 sent, quint64 received = 0) {
        backend.connections << ConnectionBackend::Connection{handle, "Office"};
        backend.states[handle] = ConnState::Connected;
        setCounters(handle, sent, received);
    }
    void setCounters(quint32 handle, quint64 sent, quint64 received = 0) {
        backend.counters[handle] = {sent, received};
    }
    // Takes the line out of all three tables and then looks, so that the session ends at the
    // present fake time and not at the next minute.
    void drop(quint32 handle) {
        backend.connections.removeIf([handle](const auto& c) { return c.handle == handle; });
        backend.states.remove(handle);
        backend.counters.remove(handle);
        recorder.look();
    }

    // The recorder's initializer uses time and meter, and meter's uses time and backend. Members
    // are initialized in the order of declaration, so this order must be kept.
    FakeTimeService time;
    ScriptedBackend backend;
    LineMeter meter{time, backend};
    UsageRecorder recorder;
    Notices notices;
};

// Only Office has a limit; for other entries limitPercent() has no value, which is not the same as
// 0 percent.
VolumeLimits officeLimit(quint64 bytes) {
    return VolumeLimits{{VolumeLimit{QStringLiteral("Office"), bytes}}, 1};
}

// A session of an earlier run, ended, with `bytes` received.
UsageSession earlierSession(qint64 startMs, quint64 bytes) {
    UsageSession s;
    s.entry = QStringLiteral("Office");
    s.backend = QStringLiteral("sim");
    s.startMs = startMs;
    s.endMs = startMs + 1000;
    s.lastSeenMs = s.endMs;
    s.bytesReceived = bytes;
    s.ending = UsageEnding::Request;
    return s;
}

// Stops the whole run with qFatal, because QCOMPARE and QVERIFY leave the function by a plain
// return and so do not fit one that returns a value. The reference points into the store and shows
// a later update of the same row only when it is fetched while the row exists.
const UsageSession& onlyRow(const FakeUsageStore& store) {
    if (store.sessions.size() != 1)
        qFatal("expected one row, found %zu", store.sessions.size());
    return store.sessions.begin()->second;
}

// The record in an SQLite file of the test's own, and its rows as a reader finds them.
struct RealRecord {
    // Opens a fresh file in a directory of its own, so no test sees the rows of another. Without a
    // store nothing after it would mean anything, hence the qFatal.
    RealRecord() {
        QString error;
        store = SqliteUsageStore::open(dir.filePath(QStringLiteral("usage.sqlite")),
                                       SqliteUsageStore::Access::ReadWrite, &error);
        if (!store)
            qFatal("no record: %s", qPrintable(error));
    }
    // Reads over a connection of its own while the store is still open, so the result is what has
    // really reached the file and not what the store holds in memory.
    std::vector<UsageSession> rows() const {
        std::vector<UsageSession> found;
        const QString name = QStringLiteral("reader");
        {
            // The database and query objects live in an inner scope because Qt wants them gone
            // before removeDatabase() is called for their connection name.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.filePath(QStringLiteral("usage.sqlite")));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (!db.open())
                qFatal("cannot read the record");
            QSqlQuery q(db);
            // The positions in this list are the indexes passed to q.value() below, so both must
            // change together. Ordering by id makes rows().at(0) the session with the lowest id.
            q.exec(QStringLiteral(
                "SELECT id, entry, backend, requester, start_ms, end_ms, last_seen_ms, bytes_sent,"
                " bytes_received, ending, failure FROM sessions ORDER BY id"));
            while (q.next()) {
                UsageSession s;
                s.id = q.value(0).toLongLong();
                s.entry = q.value(1).toString();
                s.backend = q.value(2).toString();
                s.requester = q.value(3).toString();
                s.startMs = q.value(4).toLongLong();
                s.endMs = q.value(5).toLongLong();
                s.lastSeenMs = q.value(6).toLongLong();
                s.bytesSent = q.value(7).toULongLong();
                s.bytesReceived = q.value(8).toULongLong();
                // A code that is not recognised is read as Open, so a test that expects a
                // particular finished state fails on it.
                s.ending = usageEndingFromCode(q.value(9).toString()).value_or(UsageEnding::Open);
                s.failure = q.value(10).toString();
                found.push_back(s);
            }
        }
        // Frees the name, so that the next call can register the same one again.
        QSqlDatabase::removeDatabase(name);
        return found;
    }
    // Returns a copy, since the rows it picks from live only during this call.
    UsageSession onlyRow() const {
        const std::vector<UsageSession> all = rows();
        if (all.size() != 1)
            qFatal("expected one row, found %zu", all.size());
        return all.front();
    }

    // Declared before the store, so the store is destroyed first and the directory is removed only
    // after that.
    QTemporaryDir dir;
    std::unique_ptr<SqliteUsageStore> store;
};

}  // namespace

class UsageRecorderTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test runs this slot once before the first test. With another time zone the limit month
    // would not begin at the UTC instants used here, such as kAprilFirstMs.
    void initTestCase() {
        // The limit month follows local time.
        qputenv("TZ", "UTC");
    }

    // A dial for a client, connected for two minutes and hung up on request.
    void requestedDialIsRecorded() {
        RealRecord record;
        SimRig rig(record.store.get());
        rig.recorder->start();
        rig.dial("Office");
        // One second until the script reaches 8192, then two minutes of traffic.
        rig.fake.time.advance(121000);
        rig.hangUp(QStringLiteral("Office"));

        const UsageSession row = record.onlyRow();
        QCOMPARE(row.entry, QStringLiteral("Office"));
        QCOMPARE(row.backend, QStringLiteral("sim"));
        QCOMPARE(row.requester, kRequester);
        QCOMPARE(row.startMs, rig.t0());
        QCOMPARE(row.endMs, rig.t0() + 121000);
        // Connected from 1 s to 121 s at 1000 bytes per second, read at the hang-up's note:
        // exact, half each way.
        QCOMPARE(row.bytesSent, quint64{60000});
        QCOMPARE(row.bytesReceived, quint64{60000});
        QCOMPARE(row.ending, UsageEnding::Request);
        QVERIFY(row.failure.isEmpty());
        QVERIFY(rig.storeFailures.isEmpty());
    }

    // A line that goes without the server hanging it up keeps the counters of the last reading
    // of the line meter (every 2 s from the line's appearance at 0; connected from 1 s on).
    void droppedLine_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<qint64>("hangUpBehindAtMs");  // -1: the line drops by its script
        QTest::addColumn<qint64>("endAtMs");
        QTest::addColumn<qint64>("lastReadingAtMs");
        QTest::newRow("line drops")
            << QByteArray("Flaky") << qint64{-1} << qint64{61000} << qint64{60000};
        // The simulation tells nobody of a hang-up through it: seen at the next minute's look.
        QTest::newRow("hung up behind the server's back")
            << QByteArray("Office") << qint64{90000} << qint64{120000} << qint64{90000};
    }
    void droppedLine() {
        QFETCH(QByteArray, entry);
        QFETCH(qint64, hangUpBehindAtMs);
        QFETCH(qint64, endAtMs);
        QFETCH(qint64, lastReadingAtMs);
        RealRecord record;
        SimRig rig(record.store.get());
        rig.recorder->start();
        rig.dial(entry);
        if (hangUpBehindAtMs >= 0) {
            rig.fake.time.advance(hangUpBehindAtMs);
            // Goes to the simulation directly and not through the rig's hangUp(), so that
            // noteHangUp() is not called and the recorder has to find the line missing.
            rig.fake.simulation().hangUp(rig.handleOf(QString::fromLatin1(entry)));
        }
        // Runs at least a minute past the expected end, so a later look that moved the end of a
        // closed session would be caught.
        rig.fake.time.advance(endAtMs + kMinuteMs);

        const UsageSession row = record.onlyRow();
        QCOMPARE(row.requester, kRequester);
        QCOMPARE(row.ending, UsageEnding::Dropped);
        QCOMPARE(row.endMs, rig.t0() + endAtMs);
        QCOMPARE(row.lastSeenMs, rig.t0() + lastReadingAtMs);
        // Traffic starts at 1 s with one byte per millisecond: a last reading at 60000 ms makes
        // 59000 bytes, one at 90000 ms makes 89000.
        QCOMPARE(row.bytesSent + row.bytesReceived, quint64(lastReadingAtMs - 1000));
    }

    // A line at 200 kB/s that drops by itself after 7 s connected: its session keeps the
    // counters of the last shared reading, so it loses at most one reading interval, and a
    // monthly limit of 1 MiB is used up by it.
    void droppedLineKeepsTheLastReading() {
        constexpr quint64 kRate = 200000;
        constexpr quint64 kCarried = 7 * kRate;
        constexpr quint64 kOneMiB = quint64{1} << 20;
        // The line can vanish just before the next reading, so at worst the traffic of one whole
        // interval is missing.
        const quint64 mostLost = kRate * quint64(kLineReadingIntervalMs) / 1000;
        RealRecord record;
        SimRig rig(record.store.get(),
                   VolumeLimits{{VolumeLimit{QStringLiteral("Burst"), kOneMiB}}, 1});
        rig.recorder->start();
        rig.dial("Burst");
        rig.fake.time.advance(10000);

        const UsageSession row = record.onlyRow();
        QCOMPARE(row.ending, UsageEnding::Dropped);
        QCOMPARE(row.endMs, rig.t0() + 7200);
        const quint64 bytes = row.bytesSent + row.bytesReceived;
        // The line is connected from 0.2 s to 7.2 s and carries 1400000 bytes. With readings every
        // 2 s the last one is at 6 s and finds 5.8 s of traffic, 1160000 bytes, which is within
        // the allowed loss.
        QVERIFY2(bytes <= kCarried && bytes + mostLost >= kCarried,
                 qPrintable(QStringLiteral("%1 bytes recorded").arg(bytes)));
        QCOMPARE(rig.recorder->monthVolume(QStringLiteral("Burst")), bytes);
        QVERIFY(rig.recorder->limitPercent(QStringLiteral("Burst")).value_or(0) >= 100);
        // The reading at 4 s finds 760000 bytes, 72 percent of 1 MiB, and the one at 6 s finds 110
        // percent. No reading falls between the thresholds, so 80 is not announced.
        QCOMPARE(rig.notices, (Notices{{QStringLiteral("Burst"), 100}}));
    }

    void failedDial_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<qint64>("failAtMs");
        QTest::addColumn<bool>("hangUpBehindAfter");
        QTest::addColumn<qint64>("endAtMs");
        // The dialer fails: a row without bytes from the dial to the failure.
        QTest::newRow("never appeared")
            << QByteArray("Dead") << qint64{5000} << false << qint64{5000};
        // Listed, ended and gone before the dial's failure is known: rewritten as failed.
        QTest::newRow("line ended during the dial")
            << QByteArray("Short") << qint64{1000} << false << qint64{600};
        // Still listed when the dial gives up: failed when it leaves the list (hung up through
        // the simulation, which tells nobody: seen at the next minute's look).
        QTest::newRow("still listed")
            << QByteArray("Slow") << qint64{60000} << true << qint64{120000};
    }
    // The test plays the server's part and reports the failure itself at failAtMs. In the case of
    // the line that ended during the dial, the row is already closed by then and must keep its end
    // at 600 ms while its ending becomes Failed.
    void failedDial() {
        QFETCH(QByteArray, entry);
        QFETCH(qint64, failAtMs);
        QFETCH(bool, hangUpBehindAfter);
        QFETCH(qint64, endAtMs);
        RealRecord record;
        SimRig rig(record.store.get());
        rig.recorder->start();
        rig.dial(entry);
        rig.fake.time.advance(failAtMs);
        rig.recorder->noteDialFailed(QString::fromLatin1(entry), QStringLiteral("No answer"));
        if (hangUpBehindAfter) {
            rig.fake.simulation().hangUp(rig.handleOf(QString::fromLatin1(entry)));
            // The dial fails at 60 s, so this brings the clock to 120 s, where the next look finds
            // the line gone.
            rig.fake.time.advance(kMinuteMs);
        }

        const UsageSession row = record.onlyRow();
        QCOMPARE(row.entry, QString::fromLatin1(entry));
        QCOMPARE(row.requester, kRequester);
        QCOMPARE(row.startMs, rig.t0());
        QCOMPARE(row.endMs, rig.t0() + endAtMs);
        // None of the three scripts reaches 8192, so no traffic is counted.
        QCOMPARE(row.bytesSent + row.bytesReceived, quint64{0});
        QCOMPARE(row.ending, UsageEnding::Failed);
        QCOMPARE(row.failure, QStringLiteral("No answer"));
    }

    // A server that starts closes what the previous run left open, and records a connection
    // that is already up as brought up outside Kestro, from its counters at the start on.
    void connectionUpBeforeStart() {
        RealRecord record;
        // A row as a run leaves it when it ends without stop(): no end, but a time when it was
        // last seen. That time, 7000, becomes the end, since nothing later is known about the
        // session.
        UsageSession leftOpen = earlierSession(0, 500);
        leftOpen.endMs = 0;
        leftOpen.ending = UsageEnding::Open;
        leftOpen.lastSeenMs = 7000;
        QVERIFY(record.store->addSession(leftOpen) != 0);

        SimRig rig(record.store.get());
        // Dialled without a requester and before start(), so for the recorder it is a line of
        // unknown origin.
        rig.dial("Office", QString());
        rig.fake.time.advance(30000);
        rig.recorder->start();
        QCOMPARE(record.rows().at(0).ending, UsageEnding::Stopped);
        QCOMPARE(record.rows().at(0).endMs, qint64{7000});

        rig.fake.time.advance(30000);
        rig.hangUp(QStringLiteral("Office"));
        const std::vector<UsageSession> rows = record.rows();
        QCOMPARE(rows.size(), std::size_t{2});
        const UsageSession& row = rows.back();
        QVERIFY(row.requester.isEmpty());
        QCOMPARE(row.startMs, rig.t0() + 30000);
        // At start() the line has been connected for 29 s, so its counters stand at 29000. At the
        // hang-up they stand at 59000, and only the difference belongs to this session.
        QCOMPARE(row.bytesSent + row.bytesReceived, quint64{30000});
        QCOMPARE(row.ending, UsageEnding::Request);
    }

    // Counter readings one after the other (the same on both directions).
    void countersRestartAndWrap_data() {
        QTest::addColumn<bool>("upAtStart");
        QTest::addColumn<QList<quint64>>("readings");
        QTest::addColumn<quint64>("expected");
        constexpr quint64 kTop = std::numeric_limits<quint64>::max();
        QTest::newRow("grow") << false << QList<quint64>{100, 300, 1000} << quint64{1000};
        // The fall from 300 to 50 counts as a new start from zero: 300 + 50 + 20 = 370.
        QTest::newRow("restart") << false << QList<quint64>{100, 300, 50, 70} << quint64{370};
        // The first reading is only the base for a line that was up at the start: 4000 up to 5000,
        // then 10 after the restart.
        QTest::newRow("restart of a counter up at the start")
            << true << QList<quint64>{1000, 5000, 10} << quint64{4010};
        // From kTop - 99 to kTop - 9 are 90 bytes, and past the top to 20 another 30, together
        // 120. Taken for a restart the last step would add only 20 and give 110.
        QTest::newRow("wrap") << true << QList<quint64>{kTop - 99, kTop - 9, 20} << quint64{120};
    }
    void countersRestartAndWrap() {
        QFETCH(bool, upAtStart);
        QFETCH(QList<quint64>, readings);
        QFETCH(quint64, expected);
        RealRecord record;
        ScriptedRig rig(record.store.get());
        // Whether the line is connected before or after start() decides what the first reading
        // means: the base to subtract, or bytes of the session itself.
        if (upAtStart)
            rig.connect(1, readings.first(), readings.first());
        rig.recorder.start();
        if (!upAtStart) {
            rig.connect(1, readings.first(), readings.first());
            rig.recorder.look();
        }
        // Begins at 1 because the first reading was already set by connect().
        for (qsizetype i = 1; i < readings.size(); ++i) {
            rig.setCounters(1, readings.at(i), readings.at(i));
            rig.recorder.look();
        }
        // The counters have not changed since the last look, so the reading taken with this note
        // must not add anything.
        rig.recorder.noteHangUp(1, UsageEnding::Request);
        rig.drop(1);
        const UsageSession row = record.onlyRow();
        QCOMPARE(row.bytesSent, expected);
        QCOMPARE(row.bytesReceived, expected);
        QCOMPARE(row.backend, QStringLiteral("scripted"));
    }

    // Five minutes up: one batch a minute and nothing in between; the store is at most a
    // minute behind.
    void countersAreWrittenEveryMinute() {
        FakeUsageStore store;
        SimRig rig(&store);
        rig.recorder->start();
        rig.dial("Office");
        rig.fake.time.advance(5 * kMinuteMs);
        QCOMPARE(store.addCalls, 1);
        // One update a minute, each with a batch of one session. The meter reads every 2 s in
        // between, but those readings must not cause writes.
        QCOMPARE(store.updateCalls, 5);
        QCOMPARE(store.batchSizes, (std::vector<std::size_t>{1, 1, 1, 1, 1}));
        // 300 s up less the first second before the connection, at 1000 bytes per second.
        QCOMPARE(onlyRow(store).bytesSent + onlyRow(store).bytesReceived, quint64{299000});
        QCOMPARE(onlyRow(store).lastSeenMs, rig.t0() + 5 * kMinuteMs);
        QCOMPARE(onlyRow(store).endMs, qint64{0});

        rig.recorder->stop();
        QCOMPARE(onlyRow(store).ending, UsageEnding::Stopped);
        QCOMPARE(onlyRow(store).endMs, rig.t0() + 5 * kMinuteMs);
        rig.fake.time.advance(5 * kMinuteMs);
        // stop() made the sixth update, which closed the row. Five more minutes with the line
        // still up add none, so the recorder no longer writes after it.
        QCOMPARE(store.updateCalls, 6);
    }

    // A failing store is reported once; the recorder counts on and writes all once it can.
    void storeFailureIsReportedOnce() {
        FakeUsageStore store;
        // Set before start(), so not even the first attempt to add the session succeeds.
        store.failure = QStringLiteral("disk I/O error");
        SimRig rig(&store, officeLimit(1000000));
        rig.recorder->start();
        rig.dial("Office");
        rig.fake.time.advance(5 * kMinuteMs);
        QCOMPARE(rig.storeFailures, QStringList{QStringLiteral("disk I/O error")});
        QVERIFY(store.sessions.empty());
        // The figures come from the recorder's memory, as the store holds no row at this point.
        const std::optional<UsageNow> now = rig.recorder->current();
        QVERIFY(now);
        QCOMPARE(now->bytesSent + now->bytesReceived, quint64{299000});
        QCOMPARE(now->monthBytes, quint64{299000});
        // 299000 of 1000000 is 29.9 percent; the percentage is cut off, not rounded.
        QCOMPARE(rig.recorder->limitPercent(QStringLiteral("Office")), 29);

        store.failure.reset();
        rig.fake.time.advance(kMinuteMs);
        // The row is added only now, six minutes after the dial, so the recorder must have kept
        // the requester all that time.
        QCOMPARE(onlyRow(store).requester, kRequester);
        QCOMPARE(onlyRow(store).bytesSent + onlyRow(store).bytesReceived, quint64{359000});
        // Bytes that have moved from memory to the store must not be counted twice in the month.
        QCOMPARE(rig.recorder->current()->monthBytes, quint64{359000});
        QCOMPARE(rig.storeFailures.size(), 1);
    }

    // Without a store the record is this run's memory.
    void withoutAStore() {
        SimRig rig(nullptr, officeLimit(100000));
        rig.recorder->start();
        rig.dial("Office");
        rig.fake.time.advance(61000);
        rig.hangUp(QStringLiteral("Office"));
        // Connected for 60 of the 61 seconds, which is 60000 of 100000 bytes.
        QCOMPARE(rig.recorder->limitPercent(QStringLiteral("Office")), 60);
        rig.dial("Office");
        rig.fake.time.advance(kMinuteMs);
        const std::optional<UsageNow> now = rig.recorder->current();
        QVERIFY(now);
        QCOMPARE(now->bytesSent + now->bytesReceived, quint64{59000});
        // 60000 bytes of the ended session plus 59000 of the running one.
        QCOMPARE(now->monthBytes, quint64{119000});
        QCOMPARE(now->limitBytes, std::optional<quint64>(100000));
        // Time online runs from the line's appearance and so includes the second before the
        // connection, which the 59000 bytes do not.
        QCOMPARE(now->onlineMs, kMinuteMs);
        // The volume stands at 60 percent when the first line ends and is past 100 at the next
        // minute's look, so 80 is passed over.
        QCOMPARE(rig.notices, (Notices{{QStringLiteral("Office"), 100}}));
    }

    // What earlier runs recorded in this limit month counts; each threshold is announced once.
    void limitEdgesAtStart_data() {
        QTest::addColumn<qint64>("startOffsetMs");  // of the earlier session, from now
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<int>("percent");
        QTest::addColumn<Notices>("notices");
        const QString office = QStringLiteral("Office");
        QTest::newRow("79.9 %") << qint64{-3600000} << quint64{7990} << 79 << Notices{};
        // With a limit of 10000 bytes one percent is 100 bytes. Exactly 80 percent already counts
        // as reached, while 7990 bytes give 79.
        QTest::newRow("80 %") << qint64{-3600000} << quint64{8000} << 80 << Notices{{office, 80}};
        QTest::newRow("99.99 %") << qint64{-3600000} << quint64{9999} << 99
                                 << Notices{{office, 80}};
        // Both thresholds are already passed at the start, and only the higher one is announced.
        QTest::newRow("100 %") << qint64{-3600000} << quint64{10000} << 100
                               << Notices{{office, 100}};
        QTest::newRow("150 %") << qint64{-3600000} << quint64{15000} << 150
                               << Notices{{office, 100}};
        // 2026-03-15T10:00Z: the limit month began 2026-03-01T00:00Z (TZ=UTC).
        QTest::newRow("last month")
            << qint64{-(14 * 86400000LL + 36000001)} << quint64{15000} << 0 << Notices{};
        // The start of a session decides its month. The session of the row above starts one
        // millisecond earlier and ends 999 ms into March, yet none of its bytes count.
        QTest::newRow("first millisecond of the month")
            << qint64{-(14 * 86400000LL + 36000000)} << quint64{8000} << 80
            << Notices{{office, 80}};
    }
    void limitEdgesAtStart() {
        QFETCH(qint64, startOffsetMs);
        QFETCH(quint64, bytes);
        QFETCH(int, percent);
        QFETCH(Notices, notices);
        RealRecord record;
        ScriptedRig rig(record.store.get(), officeLimit(10000));
        // Stored before start(), which is where the recorder takes in the volume of earlier runs.
        QVERIFY(record.store->addSession(earlierSession(rig.time.utcMs() + startOffsetMs, bytes)) !=
                0);
        rig.recorder.start();
        QCOMPARE(rig.recorder.limitPercent(QStringLiteral("Office")), percent);
        QCOMPARE(rig.notices, notices);
        QCOMPARE(rig.recorder.limitPercent(QStringLiteral("Home")), std::nullopt);
        // Ten more looks with the volume unchanged must not repeat the notice.
        rig.time.advance(10 * kMinuteMs);
        QCOMPARE(rig.notices, notices);
    }

    // Thresholds crossed by a connection, read each minute; a new limit month starts afresh.
    void limitsCrossedWhileConnected() {
        RealRecord record;
        ScriptedRig rig(record.store.get(), officeLimit(10000));
        const QString office = QStringLiteral("Office");
        rig.recorder.start();
        rig.connect(1, 0);
        rig.recorder.look();
        quint32 handle = 1;
        // The counter is set before the clock moves, so that the look at the end of the minute
        // finds it. The handle is captured by reference, so the lambda follows the change to the
        // second line.
        const auto minute = [&](quint64 sent) {
            rig.setCounters(handle, sent);
            rig.time.advance(kMinuteMs);
        };
        // 79.99 percent, the last byte count below the first threshold.
        minute(7999);
        QCOMPARE(rig.notices, Notices{});
        minute(8000);
        QCOMPARE(rig.notices, (Notices{{office, 80}}));
        minute(9999);
        QCOMPARE(rig.notices, (Notices{{office, 80}}));
        minute(10000);
        QCOMPARE(rig.notices, (Notices{{office, 80}, {office, 100}}));
        minute(20000);
        QCOMPARE(rig.notices, (Notices{{office, 80}, {office, 100}}));
        // The percentage is not capped at 100.
        QCOMPARE(rig.recorder.limitPercent(office), 200);
        rig.drop(1);

        // 2026-04-01T00:00Z: nothing used yet in the new month.
        rig.time.setUtcMs(kAprilFirstMs);
        QCOMPARE(rig.recorder.limitPercent(office), 0);
        handle = 2;
        // A second line with counters from zero, so that March's 20000 bytes cannot reach April
        // through an old base.
        rig.connect(handle, 0);
        rig.recorder.look();
        minute(12000);
        // Past both thresholds at one reading: 100 only.
        QCOMPARE(rig.notices, (Notices{{office, 80}, {office, 100}, {office, 100}}));
    }

    // A connect request for an entry whose volume is used up, at the server.
    void connectOverTheLimit_data() {
        QTest::addColumn<bool>("block");
        QTest::addColumn<bool>("english");
        QTest::addColumn<bool>("nextMonth");
        QTest::addColumn<QString>("firstReply");
        QTest::newRow("refused")
            << true << true << false
            << "message:Dial refused: 'Office' has used its monthly volume (10.0 GiB of 10.0 "
               "GiB) until 2026-04-01";
        QTest::newRow("refused, German")
            << true << false << false
            << QStringLiteral(
                   "message:W\u00e4hlen abgewiesen: 'Office' hat sein Monatsvolumen "
                   "bis 2026-04-01 verbraucht (10,0 GiB von 10,0 GiB)");
        // The same used-up volume, but the dial goes ahead; the notice at the start still appears.
        QTest::newRow("warn only") << false << true << false << "message:Connecting with 'Office'";
        QTest::newRow("next limit month")
            << true << true << true << "message:Connecting with 'Office'";
    }
    void connectOverTheLimit() {
        QFETCH(bool, block);
        QFETCH(bool, english);
        QFETCH(bool, nextMonth);
        QFETCH(QString, firstReply);
        constexpr quint64 kTenGiB = quint64{10} << 30;
        FakeRuntime fake;
        fake.useSimulation(kPhonebook);
        RealRecord record;
        QVERIFY(record.store->addSession(earlierSession(fake.time.utcMs() - 3600000, kTenGiB)) !=
                0);
        WiredServer program(fake.runtime());
        program.isEnglish = english;
        // The messages are loaded for the same language as the flag above, because the replies are
        // compared word for word, including the decimal comma in German.
        program.msg = loadMessages(english);
        program.statusWindow().setTitle(StatusWindow::kServerTitle);
        fake.network.bound = true;
        program.heardFrom(kRequester);
        // The recorder gets the server's own line meter, so both work from the same readings. The
        // flag decides whether a used-up volume refuses a dial or only warns.
        program.uplinkServer.attachUsageRecorder(
            std::make_unique<UsageRecorder>(fake.time, program.uplinkServer.lineMeter,
                                            record.store.get(), officeLimit(kTenGiB),
                                            QStringLiteral("sim")),
            block);
        // The clock jumps after the session was stored and before start(), so the ten GiB lie in
        // the previous limit month and nothing is used up.
        if (nextMonth)
            fake.time.setUtcMs(kAprilFirstMs);
        program.uplinkServer.usageRecorder()->start();
        // start() announces the 100 percent in a message box whether or not dials are blocked; in
        // the new month there is nothing to announce.
        const qsizetype boxes = nextMonth ? 0 : 1;
        QCOMPARE(qsizetype(fake.messageBox.shown.size()), boxes);
        if (boxes == 1 && english)
            QCOMPARE(fake.messageBox.shown.at(0).text,
                     QStringLiteral("'Office' has used 100 % of its monthly volume (10.0 GiB of "
                                    "10.0 GiB)"));

        fake.network.deliver(toWire(QStringLiteral("connect:Office")), kRequester);
        // Office connects one second after the dial, so five seconds are enough for the status
        // reply to arrive.
        fake.time.advance(5000);
        const QStringList replies = fake.network.sentTo(kRequester);
        QVERIFY(!replies.isEmpty());
        QCOMPARE(replies.first(), firstReply);
        const bool dialed = !block || nextMonth;
        // A refusal is the only reply. A dial is followed by further messages, the last of them
        // being the connected status.
        QCOMPARE(replies.size() == 1, !dialed);
        QCOMPARE(replies.last() == QStringLiteral("status:8192"), dialed);
        QCOMPARE(program.uplinkServer.dialsStarted(), quint64{dialed ? 1u : 0u});
        program.uplinkServer.usageRecorder()->stop();
    }
};

// The test class has Q_OBJECT but is defined in a .cpp file, so its moc output is included below,
// where the class is already known.
KESTRO_TEST_MAIN(UsageRecorderTest)
#include "test_usage_recorder.moc"

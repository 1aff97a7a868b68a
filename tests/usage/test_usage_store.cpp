// The SQLite usage record against real files in a temporary folder: what it writes and reads
// back, the groupings of `kestro --usage`, a reader beside the writer, the migration of an
// older file, and the files it must refuse (damaged, locked, of a newer version, or in a place
// that another user can plant or swap).
#include "fakes/test_main.h"
#include "usage/sqlite_usage_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>

using namespace kestro;
using Access = SqliteUsageStore::Access;

namespace {

// Central European time as a POSIX rule: local days differ from UTC days, and the test needs
// no time zone database.
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// The strings end in Z, so Qt reads them as UTC whatever TZ says; a string without it would be
// taken as local time and shift with the zone. "2026-03-15T10:00:00Z" gives 1773568800000, the
// start written out in the migration test.
qint64 utcMs(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

// A connection of the test's own to a file, beside the store's; removed when it goes.
class RawConnection {
  public:
    // Qt keeps its connections in one registry for the whole process, by name. The running number
    // keeps two of these objects apart when a test has both alive, since adding a connection under
    // a name in use replaces the earlier one.
    explicit RawConnection(const QString& path) {
        static int counter = 0;
        name_ = QStringLiteral("test-raw-%1").arg(++counter);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        // Without this, Qt's SQLite driver waits some seconds for a lock to go before it reports
        // an error. With 0, a statement that meets a lock fails immediately.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        ok_ = db.open();
    }
    ~RawConnection() {
        {
            // The inner block ends the life of `db` before the name is removed. removeDatabase()
            // warns, and leaves queries without a working connection, while a QSqlDatabase handle
            // of that name still exists.
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    bool ok() const { return ok_; }
    // Runs the statements; false, with a warning, at the first that fails.
    bool run(const QStringList& statements) {
        // The `false` asks for the connection as it is, without trying to open it again. The query
        // is local, so it is gone before the destructor removes the connection.
        QSqlQuery query(QSqlDatabase::database(name_, false));
        for (const QString& statement : statements) {
            if (!query.exec(statement)) {
                qWarning() << statement << query.lastError().text();
                return false;
            }
        }
        return true;
    }
    // The rows of `select`, each as its values joined by '|'.
    QStringList rows(const QString& select) {
        QSqlQuery query(QSqlDatabase::database(name_, false));
        QStringList result;
        if (!query.exec(select)) {
            qWarning() << select << query.lastError().text();
            // A failed query gives one row "error" rather than an empty list, so a comparison with
            // an expected empty result cannot succeed by accident.
            return {QStringLiteral("error")};
        }
        while (query.next()) {
            QStringList values;
            // A NULL and an empty text both become an empty field: a row without a failure text
            // simply ends in '|'.
            for (int i = 0; i < query.record().count(); ++i)
                values << query.value(i).toString();
            result << values.join(QLatin1Char('|'));
        }
        return result;
    }

  private:
    // The key in Qt's registry. Only the name is kept, not a QSqlDatabase, so that no handle of
    // this object is left when the destructor removes the connection.
    QString name_;
    bool ok_ = false;
};

// Builds a session from its start and its seconds online, so a test states the duration rather
// than two times: 600 seconds put the last reading 600000 ms after the start. The id is not set
// here; tests that update a session later fill it in from addSession().
UsageSession session(const QString& entry, const QString& requester, const char* start,
                     qint64 onlineSeconds, quint64 sent, quint64 received,
                     UsageEnding ending = UsageEnding::Request) {
    UsageSession s;
    s.entry = entry;
    s.backend = QStringLiteral("sim");
    s.requester = requester;
    s.startMs = utcMs(start);
    s.lastSeenMs = s.startMs + onlineSeconds * 1000;
    // An end of 0 marks a session as still open. Any other ending puts the end at the last
    // reading, so both times agree in a finished session.
    s.endMs = ending == UsageEnding::Open ? 0 : s.lastSeenMs;
    s.bytesSent = sent;
    s.bytesReceived = received;
    s.ending = ending;
    return s;
}

// "key|sessions|onlineMs|sent|received" per group, for comparisons with one line of a table.
QStringList describe(const std::vector<UsageGroup>& groups) {
    // The groups keep the order in which summarize() returned them, so a comparison with an
    // expected list also checks the sorting.
    QStringList lines;
    for (const UsageGroup& g : groups) {
        lines << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(g.key)
                     .arg(g.sessions)
                     .arg(g.onlineMs)
                     .arg(g.bytesSent)
                     .arg(g.bytesReceived);
    }
    return lines;
}

// The same, and "unreadable|N" after the groups when sessions were left out.
QStringList describe(const UsageSummary& summary) {
    QStringList lines = describe(summary.groups);
    // The extra line appears only for a count other than 0, so tests without damaged rows can
    // compare with the plain groups, and fail if a session is left out unexpectedly.
    if (summary.unreadable != 0)
        lines << QStringLiteral("unreadable|%1").arg(summary.unreadable);
    return lines;
}

// The fixture of the groupings and volumes: two entries, three requesters (one outside
// Kestro), around the turn of two local days and of two months.
std::vector<UsageSession> fixtureSessions() {
    const QString a = QStringLiteral("127.0.0.5");
    const QString b = QStringLiteral("127.0.0.17");
    return {
        // 2026-02-28 23:30 local.
        session("Office", a, "2026-02-28T22:30:00Z", 600, 1000, 2000),
        // 2026-03-01 00:30 local, still 28 February in UTC.
        session("Office", b, "2026-02-28T23:30:00Z", 3600, 10, 20),
        session("Mobile", a, "2026-03-01T08:00:00Z", 90, 5, 7, UsageEnding::Failed),
        session("Office", QString(), "2026-03-14T23:59:59Z", 7200, 1 << 20, 3 << 20),
        // 23:00 local (summer time since 29 March); open: counts up to its last reading.
        session("Mobile", b, "2026-03-31T21:00:00Z", 1800, 300, 400, UsageEnding::Open),
        // April (local): 2026-04-01 00:00 CEST = 2026-03-31T22:00Z.
        session("Office", a, "2026-03-31T22:00:00Z", 60, 1, 1),
    };
}

}  // namespace

// Qt Test runs each private slot as a test, except init(), which it calls before every run, and
// the slots ending in _data, which fill the table for the slot of the same name. A test with a
// table runs once for each row, each time with a new folder from init().
class UsageStoreTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void writesReadsAndClosesSessions();
    void entryVolumeCountsSessionsStartedInTheRange_data();
    void entryVolumeCountsSessionsStartedInTheRange();
    void summarizesByEachGrouping_data();
    void summarizesByEachGrouping();
    void readerBesideAWriter();
    void readerNeverCreates();
    void migratesVersion1WithItsRows();
    void refusesADamagedFile_data();
    void refusesADamagedFile();
    void lockedDatabaseFailsAtOnce();
    void refusesANewerVersion();
    void sumsStopAtTheLargestCount();
    void unreadableSessionsAreLeftOut_data();
    void unreadableSessionsAreLeftOut();
    void refusesUntrustedPaths_data();
    void refusesUntrustedPaths();
    void pathFollowsTheEnvironment_data();
    void pathFollowsTheEnvironment();

  private:
    // Owns the folder of the current run. Replacing it in init() deletes the folder of the run
    // before, with the files in it.
    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
};

// Only the temporary folder exists afterwards. The two folders below it and the file are left for
// the store to create, so tests that put a file there by other means must call mkpath() first.
void UsageStoreTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    path_ = dir_->filePath(QStringLiteral("state/kestro/usage.sqlite"));
}

void UsageStoreTest::writesReadsAndClosesSessions() {
    QString error;
    auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(store, qPrintable(error));
    QCOMPARE(store->schemaVersion(), kUsageSchemaVersion);
    // Both the outer created folder and the file are checked: a record tells who was online and
    // when, so neither may be readable for other users. The mask 0777 drops the file type bits
    // that st_mode holds as well.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(dir_->filePath(QStringLiteral("state"))).constData(), &info),
             0);
    QCOMPARE(info.st_mode & 0777, 0700u);
    QCOMPARE(::stat(QFile::encodeName(path_).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);

    // Two sessions start open and one has already failed. They cover the ways a row gets its end:
    // by an update, by closing what is left open, and at insertion.
    UsageSession first =
        session("Office", "127.0.0.5", "2026-03-15T10:00:00Z", 0, 0, 0, UsageEnding::Open);
    UsageSession second = session("Mobile", "", "2026-03-15T10:05:00Z", 0, 0, 0, UsageEnding::Open);
    UsageSession failed =
        session("Office", "10.0.0.6", "2026-03-15T10:06:00Z", 3, 0, 0, UsageEnding::Failed);
    failed.failure = QStringLiteral("no carrier");
    // addSession() returns the id of the new row, and 0 on failure. The caller has to store it in
    // the session, because the later updates refer to rows already written.
    first.id = store->addSession(first);
    second.id = store->addSession(second);
    QVERIFY2(first.id > 0 && second.id > first.id, qPrintable(store->lastError()));
    QVERIFY(store->addSession(failed) > second.id);

    // Counters beyond 32 bits, and one session ended on request.
    first.bytesSent = 5'000'000'000ULL;
    first.bytesReceived = 7'000'000'000ULL;
    first.lastSeenMs = first.startMs + 60'000;
    // Only the counters and the last reading move on here; the end stays 0, so this session is
    // still open when closeOpenSessions() runs.
    second.bytesSent = 10;
    second.lastSeenMs = second.startMs + 30'000;
    QVERIFY2(store->updateSessions({first, second}), qPrintable(store->lastError()));
    first.endMs = first.startMs + 90'000;
    first.lastSeenMs = first.endMs;
    first.ending = UsageEnding::Request;
    QVERIFY2(store->updateSessions({first}), qPrintable(store->lastError()));

    // The server stops: the open one ends at its last reading.
    QCOMPARE(store->closeOpenSessions(UsageEnding::Stopped), std::optional<int>(1));
    QCOMPARE(store->closeOpenSessions(UsageEnding::Stopped), std::optional<int>(0));

    RawConnection raw(path_);
    QVERIFY(raw.ok());
    const qint64 start = utcMs("2026-03-15T10:00:00Z");
    // Read through a connection of its own, so the rows must have been committed to the file. %2
    // stands for both the end and the last reading. The stopped session started 300 s after the
    // first and was last seen 30 s later, so it ends at +330000 and not at the time of the closing
    // call.
    QCOMPARE(raw.rows(QStringLiteral(
                 "SELECT entry, backend, requester, start_ms, end_ms, last_seen_ms, bytes_sent,"
                 " bytes_received, ending, failure FROM sessions ORDER BY id")),
             QStringList({
                 QStringLiteral("Office|sim|127.0.0.5|%1|%2|%2|5000000000|7000000000|request|")
                     .arg(start)
                     .arg(start + 90'000),
                 QStringLiteral("Mobile|sim||%1|%2|%2|10|0|stopped|")
                     .arg(start + 300'000)
                     .arg(start + 330'000),
                 QStringLiteral("Office|sim|10.0.0.6|%1|%2|%2|0|0|failed|no carrier")
                     .arg(start + 360'000)
                     .arg(start + 363'000),
             }));
    // The WAL mode is stored in the database file, which is why a connection that never asked for
    // it reports it.
    QCOMPARE(raw.rows(QStringLiteral("PRAGMA journal_mode")), QStringList{"wal"});

    // The range of one hour takes in all three starts. Office adds 90000 ms of the ended session
    // and 3000 ms of the failed one to 93000: failed sessions count too.
    const auto groups = store->summarize(start, start + 3'600'000, UsageGrouping::Entry);
    QVERIFY(groups);
    QCOMPARE(describe(*groups),
             QStringList({"Mobile|1|30000|10|0", "Office|2|93000|5000000000|7000000000"}));
}

void UsageStoreTest::entryVolumeCountsSessionsStartedInTheRange_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<qint64>("fromMs");
    QTest::addColumn<qint64>("toMs");
    QTest::addColumn<quint64>("bytes");

    const qint64 march = utcMs("2026-02-28T23:00:00Z");  // 1 March, local midnight
    const qint64 april = utcMs("2026-03-31T22:00:00Z");  // 1 April, local midnight
    // Two Office sessions start in this range: 10 + 20 bytes at 00:30 local on 1 March, and 1 MiB
    // + 3 MiB in the middle of the month. The one at 23:30 on 28 February lies before it, and the
    // one that starts exactly at `april` belongs to the next month.
    QTest::newRow("Office, March") << "Office" << march << april << quint64(30 + (4 << 20));
    // 5 + 7 of the failed session and 300 + 400 of the open one.
    QTest::newRow("Mobile, March, open one too") << "Mobile" << march << april << quint64(712);
    // The range ends exactly at the start of the large session, which drops out; the next row
    // begins at the same moment and takes it in. Adjoining ranges therefore count a session once.
    QTest::newRow("Office, to is left out")
        << "Office" << march << utcMs("2026-03-14T23:59:59Z") << quint64(30);
    QTest::newRow("Office, from is taken in")
        << "Office" << utcMs("2026-03-14T23:59:59Z") << april << quint64(4 << 20);
    QTest::newRow("Office, February") << "Office" << qint64(0) << march << quint64(3000);
    QTest::newRow("Office, April")
        << "Office" << april << utcMs("2026-05-01T00:00:00Z") << quint64(2);
    // An entry without sessions has the volume 0 and is no error. The same holds for a name in
    // other letter case and for a range whose ends are equal.
    QTest::newRow("unknown entry") << "Home" << qint64(0) << april << quint64(0);
    QTest::newRow("entry names are exact") << "office" << qint64(0) << april << quint64(0);
    QTest::newRow("empty range") << "Office" << march << march << quint64(0);
}

void UsageStoreTest::entryVolumeCountsSessionsStartedInTheRange() {
    QFETCH(QString, entry);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, toMs);
    QFETCH(quint64, bytes);
    QString error;
    auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(store, qPrintable(error));
    for (const UsageSession& s : fixtureSessions())
        QVERIFY(store->addSession(s) > 0);
    // The comparison is with an optional that holds a value, so a failed query, which returns an
    // empty one, does not pass for the rows that expect 0.
    QCOMPARE(store->entryVolume(entry, fromMs, toMs), std::optional<quint64>(bytes));
}

void UsageStoreTest::summarizesByEachGrouping_data() {
    // The grouping travels as an int, a type Qt's meta-type system knows without any registration,
    // and is cast back in the test.
    QTest::addColumn<int>("by");
    QTest::addColumn<qint64>("fromMs");
    QTest::addColumn<qint64>("toMs");
    QTest::addColumn<QStringList>("groups");

    const qint64 march = utcMs("2026-02-28T23:00:00Z");
    const qint64 april = utcMs("2026-03-31T22:00:00Z");
    const auto entry = static_cast<int>(UsageGrouping::Entry);
    const auto host = static_cast<int>(UsageGrouping::Host);
    const auto day = static_cast<int>(UsageGrouping::Day);
    // The figures include the session with the clock set back that the test adds to the fixture.
    // Mobile has 90 + 1800 + 0 seconds, 5 + 300 + 5 bytes sent and 7 + 400 + 13 received; Office
    // has 3600 + 7200 seconds.
    QTest::newRow("entry, March") << entry << march << april
                                  << QStringList{"Mobile|3|1890000|310|420",
                                                 "Office|2|10800000|1048586|3145748"};
    // The session without a requester forms a group of its own with an empty key, which sorts
    // before any address.
    QTest::newRow("host, March, outside Kestro first")
        << host << march << april
        << QStringList{"|1|7200000|1048576|3145728", "127.0.0.17|3|5400000|315|433",
                       "127.0.0.5|1|90000|5|7"};
    // A session counts wholly for the local day of its start. The one from 23:30 UTC on 28
    // February falls on 1 March, and the one from 23:59:59 UTC on 14 March falls on the 15th. Days
    // without a session give no group.
    QTest::newRow("day, March, local days")
        << day << march << april
        << QStringList{"2026-03-01|2|3690000|15|27", "2026-03-15|1|7200000|1048576|3145728",
                       "2026-03-31|2|1800000|305|413"};
    // Going back to 0 adds the session of 28 February, and going beyond April adds the one that
    // starts at local midnight on 1 April, one hour after a session still counted for 31 March.
    QTest::newRow("day, everything")
        << day << qint64(0) << utcMs("2030-01-01T00:00:00Z")
        << QStringList{"2026-02-28|1|600000|1000|2000", "2026-03-01|2|3690000|15|27",
                       "2026-03-15|1|7200000|1048576|3145728", "2026-03-31|2|1800000|305|413",
                       "2026-04-01|1|60000|1|1"};
    // No session in the range is a result with no groups, not a failure: the test requires a value
    // from summarize() before it compares.
    QTest::newRow("entry, nothing in range")
        << entry << utcMs("2027-01-01T00:00:00Z") << utcMs("2027-02-01T00:00:00Z") << QStringList{};
}

void UsageStoreTest::summarizesByEachGrouping() {
    QFETCH(int, by);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, toMs);
    QFETCH(QStringList, groups);
    QString error;
    auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(store, qPrintable(error));
    for (const UsageSession& s : fixtureSessions())
        QVERIFY(store->addSession(s) > 0);
    // A clock set back: last seen before the start counts as no time online.
    UsageSession backwards =
        session("Mobile", "127.0.0.17", "2026-03-31T21:30:00Z", 0, 5, 13, UsageEnding::Open);
    // Taken as it stands, the difference of -60000 ms would lower Mobile's time online in March
    // from 1890000 to 1830000. The bytes of the session, 5 and 13, still count.
    backwards.lastSeenMs = backwards.startMs - 60'000;
    QVERIFY(store->addSession(backwards) > 0);
    const auto result = store->summarize(fromMs, toMs, static_cast<UsageGrouping>(by));
    QVERIFY2(result, qPrintable(store->lastError()));
    QCOMPARE(describe(*result), groups);
}

void UsageStoreTest::readerBesideAWriter() {
    QString error;
    auto writer = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(writer, qPrintable(error));
    UsageSession s =
        session("Office", "127.0.0.5", "2026-03-15T10:00:00Z", 60, 100, 200, UsageEnding::Open);
    s.id = writer->addSession(s);
    QVERIFY(s.id > 0);
    // While the writer is open its commits may be in the write-ahead log only. The reader opened
    // next has to find the row there and not just in the main file.
    QVERIFY(QFileInfo::exists(path_ + QStringLiteral("-wal")));

    auto reader = SqliteUsageStore::open(path_, Access::ReadOnly, &error);
    QVERIFY2(reader, qPrintable(error));
    const qint64 from = utcMs("2026-03-01T00:00:00Z");
    const qint64 to = utcMs("2026-04-01T00:00:00Z");
    QCOMPARE(describe(*reader->summarize(from, to, UsageGrouping::Entry)),
             QStringList{"Office|1|60000|100|200"});
    // The writer goes on while the reader is open; the reader sees each commit.
    s.bytesSent = 1000;
    s.lastSeenMs += 60'000;
    QVERIFY(writer->updateSessions({s}));
    QCOMPARE(reader->entryVolume(QStringLiteral("Office"), from, to), std::optional<quint64>(1200));
    // It never writes.
    QCOMPARE(reader->addSession(s), 0);
    QVERIFY(!reader->updateSessions({s}));
    QVERIFY(!reader->closeOpenSessions(UsageEnding::Stopped));
    QVERIFY(reader->lastError().contains(QStringLiteral("reading only")));
    // The reader has to go first. SQLite folds the log into the file when the last connection
    // closes, and that has to be the writer here.
    reader.reset();

    // With the writer gone (and its write-ahead log folded into the file), a reader still
    // opens it.
    writer.reset();
    reader = SqliteUsageStore::open(path_, Access::ReadOnly, &error);
    QVERIFY2(reader, qPrintable(error));
    QCOMPARE(reader->entryVolume(QStringLiteral("Office"), from, to), std::optional<quint64>(1200));
}

void UsageStoreTest::readerNeverCreates() {
    QString error;
    QVERIFY(!SqliteUsageStore::open(path_, Access::ReadOnly, &error));
    QCOMPARE(error, QStringLiteral("the file does not exist"));
    // Not even the parent folder was made, so asking for the usage where none was ever recorded
    // leaves no trace on the disk.
    QVERIFY(!QFileInfo::exists(QFileInfo(path_).absolutePath()));

    // An empty file (what a writer creates first) holds no record yet, and stays empty.
    QVERIFY(QDir().mkpath(QFileInfo(path_).absolutePath()));
    QFile empty(path_);
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    // SQLite itself takes a file of zero bytes as a valid database without tables. The store
    // therefore has to tell this case apart, and gives it a message other than that for a damaged
    // file.
    QVERIFY(!SqliteUsageStore::open(path_, Access::ReadOnly, &error));
    QCOMPARE(error, QStringLiteral("the file holds no usage record yet"));
    QCOMPARE(QFileInfo(path_).size(), 0);
}

void UsageStoreTest::migratesVersion1WithItsRows() {
    // SQLite creates a missing file but no missing folders, so the raw connection needs the path
    // to be there.
    QVERIFY(QDir().mkpath(QFileInfo(path_).absolutePath()));
    {
        RawConnection raw(path_);
        QVERIFY(raw.ok());
        // The old layout comes from the same function that gives the current one, asked for
        // version 1. The block closes this connection before the store opens the file.
        QVERIFY(raw.run(usageSchemaStatements(1)));
        // The rows name neither a backend nor a last reading nor a failure. The second also gives
        // no end and no ending, which makes it an open session of the old layout.
        QVERIFY(raw.run({
            "INSERT INTO sessions (entry, requester, start_ms, end_ms, bytes_sent, bytes_received,"
            " ending) VALUES ('Office', '127.0.0.5', 1773568800000, 1773572400000, 100, 200,"
            " 'request')",
            "INSERT INTO sessions (entry, requester, start_ms, bytes_sent, bytes_received)"
            " VALUES ('Mobile', '', 1773576000000, 7, 9)",
        }));
    }
    const qint64 from = utcMs("2026-03-01T00:00:00Z");
    const qint64 to = utcMs("2026-04-01T00:00:00Z");
    // The end minus the start gives Office 3600000 ms. The open Mobile session has no last reading
    // to count up to, so its time online is 0. The same totals must come out before and after the
    // migration.
    const QStringList totals{"Mobile|1|0|7|9", "Office|1|3600000|100|200"};
    QString error;
    {
        // A reader takes the file as it is, and leaves it so.
        auto reader = SqliteUsageStore::open(path_, Access::ReadOnly, &error);
        QVERIFY2(reader, qPrintable(error));
        QCOMPARE(reader->schemaVersion(), 1);
        QCOMPARE(describe(*reader->summarize(from, to, UsageGrouping::Entry)), totals);
    }

    auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(store, qPrintable(error));
    QCOMPARE(store->schemaVersion(), kUsageSchemaVersion);
    RawConnection raw(path_);
    // Written as a number, as are the versions in the message about a newer file: a new layout
    // version means changing these expectations along with kUsageSchemaVersion.
    QCOMPARE(raw.rows(QStringLiteral("PRAGMA user_version")), QStringList{"2"});
    // The migration has to choose a last reading for each old row: the end for the finished
    // session, and the start, 1773576000000, for the open one. The ids stay, and the backend and
    // the failure read as empty.
    QCOMPARE(raw.rows(QStringLiteral(
                 "SELECT id, entry, backend, requester, start_ms, end_ms, last_seen_ms, bytes_sent,"
                 " bytes_received, ending, failure FROM sessions ORDER BY id")),
             QStringList({
                 "1|Office||127.0.0.5|1773568800000|1773572400000|1773572400000|100|200|request|",
                 "2|Mobile|||1773576000000|0|1773576000000|7|9||",
             }));
    QCOMPARE(raw.rows(QStringLiteral(
                 "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name")),
             QStringList({"sessions_by_start", "sessions_open"}));
    // The migrated file has the schema of a new one.
    const QString newPath = dir_->filePath(QStringLiteral("new.sqlite"));
    // The returned store is a temporary and closes at the end of this statement, before the raw
    // connection opens the file.
    QVERIFY(SqliteUsageStore::open(newPath, Access::ReadWrite, &error));
    RawConnection fresh(newPath);
    // sqlite_master holds the text of each CREATE statement, and the rows are compared as text. A
    // migration that leads to the same columns but to other wording or spacing fails here.
    const QString schema =
        QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    QCOMPARE(raw.rows(schema), fresh.rows(schema));

    QCOMPARE(describe(*store->summarize(from, to, UsageGrouping::Entry)), totals);
    // The old open session ends like any other.
    QCOMPARE(store->closeOpenSessions(UsageEnding::Stopped), std::optional<int>(1));
    // The session ends at its last reading, which the migration set to its start, so it closes
    // with no time online.
    QCOMPARE(raw.rows(QStringLiteral("SELECT end_ms, ending FROM sessions WHERE id = 2")),
             QStringList{"1773576000000|stopped"});
}

void UsageStoreTest::refusesADamagedFile_data() {
    QTest::addColumn<bool>("truncated");  // else random bytes
    QTest::addColumn<int>("access");
    QTest::newRow("random bytes, writer") << false << static_cast<int>(Access::ReadWrite);
    QTest::newRow("random bytes, reader") << false << static_cast<int>(Access::ReadOnly);
    QTest::newRow("truncated, writer") << true << static_cast<int>(Access::ReadWrite);
    QTest::newRow("truncated, reader") << true << static_cast<int>(Access::ReadOnly);
}

void UsageStoreTest::refusesADamagedFile() {
    QFETCH(bool, truncated);
    QFETCH(int, access);
    QVERIFY(QDir().mkpath(QFileInfo(path_).absolutePath()));
    QString error;
    if (truncated) {
        // A record of some size, folded into the file, then cut in the middle of its pages.
        {
            auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
            QVERIFY2(store, qPrintable(error));
            // Enough rows to spread over many pages, so that half the file still has the header
            // but lacks pages the table refers to.
            for (int i = 0; i < 2000; ++i) {
                QVERIFY(store->addSession(
                            session("Office", "127.0.0.5", "2026-03-15T10:00:00Z", i, 1, 1)) > 0);
            }
        }
        // Closing the store must have folded the log into the file. A log left behind could still
        // supply the pages that are about to be cut off.
        QVERIFY(!QFileInfo::exists(path_ + QStringLiteral("-wal")));
        QFile file(path_);
        QVERIFY(file.size() > 16384);
        QVERIFY(file.resize(file.size() / 2));
    } else {
        QByteArray noise(8192, '\0');
        // A fixed seed gives the same bytes in every run, so a failure can be repeated. SQLite
        // recognises its files by a fixed text at the start, which this noise does not have.
        QRandomGenerator generator(20260315);
        for (char& byte : noise)
            byte = static_cast<char>(generator.bounded(256));
        QFile file(path_);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(noise), noise.size());
    }
    const QByteArray before = [this] {
        QFile file(path_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();

    // Either the open fails, or the first query that reaches a missing page does.
    auto store = SqliteUsageStore::open(path_, static_cast<Access>(access), &error);
    if (store) {
        // A range over all rows makes the query go through the whole record, so that it cannot
        // finish without one of the missing pages.
        QVERIFY(!store->summarize(0, utcMs("2030-01-01T00:00:00Z"), UsageGrouping::Day));
        error = store->lastError();
    }
    // Only the start of the message is fixed, since details may follow it. It has to be the same
    // whether the open or the query met the damage.
    QVERIFY2(error.startsWith(QStringLiteral("the file is not a usage database or is damaged")),
             qPrintable(error));
    store.reset();
    // A path set by mistake to some other file must not cost the user that file: the writer, too,
    // has to leave the foreign bytes exactly as they were.
    if (!truncated) {
        QFile file(path_);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }
}

void UsageStoreTest::lockedDatabaseFailsAtOnce() {
    QString error;
    auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(store, qPrintable(error));
    UsageSession s =
        session("Office", "127.0.0.5", "2026-03-15T10:00:00Z", 60, 1, 2, UsageEnding::Open);
    s.id = store->addSession(s);
    QVERIFY(s.id > 0);

    RawConnection other(path_);
    // In WAL mode this keeps other connections from writing but not from reading. The lock is held
    // until the ROLLBACK further down.
    QVERIFY(other.run({QStringLiteral("BEGIN EXCLUSIVE")}));
    const QString locked = QStringLiteral("the database is locked by another program");
    QCOMPARE(store->addSession(s), 0);
    QVERIFY2(store->lastError().startsWith(locked), qPrintable(store->lastError()));
    QVERIFY(!store->updateSessions({s}));
    QVERIFY2(store->lastError().startsWith(locked), qPrintable(store->lastError()));
    // This tests for an empty optional, meaning failure. A count of 0 would not satisfy it, since
    // the optional would then hold a value.
    QVERIFY(!store->closeOpenSessions(UsageEnding::Stopped));
    QVERIFY2(store->lastError().startsWith(locked), qPrintable(store->lastError()));
    // In WAL mode the readers go on.
    QCOMPARE(store->entryVolume(QStringLiteral("Office"), 0, utcMs("2030-01-01T00:00:00Z")),
             std::optional<quint64>(3));

    // Once the lock is gone, the same store writes again.
    QVERIFY(other.run({QStringLiteral("ROLLBACK")}));
    QVERIFY(store->updateSessions({s}));
    // The session already carries an id, yet it gets a new and higher one: addSession() inserts a
    // row whatever the id in its argument.
    QVERIFY(store->addSession(s) > s.id);

    // A file that is not in WAL mode yet is locked for the opening as well.
    const QString fresh = dir_->filePath(QStringLiteral("fresh.sqlite"));
    RawConnection holder(fresh);
    // Outside WAL mode an exclusive transaction shuts out readers as well, so both kinds of access
    // have to fail. The table is created before the transaction, so the file is not empty when the
    // store looks at it.
    QVERIFY(holder.run({QStringLiteral("CREATE TABLE other (x)"), QStringLiteral("BEGIN EXCLUSIVE"),
                        QStringLiteral("INSERT INTO other VALUES (1)")}));
    QVERIFY(!SqliteUsageStore::open(fresh, Access::ReadWrite, &error));
    QVERIFY2(error.startsWith(locked), qPrintable(error));
    QVERIFY(!SqliteUsageStore::open(fresh, Access::ReadOnly, &error));
    QVERIFY2(error.startsWith(locked), qPrintable(error));
}

void UsageStoreTest::refusesANewerVersion() {
    QVERIFY(QDir().mkpath(QFileInfo(path_).absolutePath()));
    {
        RawConnection raw(path_);
        // The file has the current layout in full and only its version number is raised by one.
        // The refusal must therefore rest on the number and not on a table or column that is
        // absent.
        QVERIFY(raw.run(usageSchemaStatements(kUsageSchemaVersion)));
        QVERIFY(raw.run({QStringLiteral("PRAGMA user_version = %1").arg(kUsageSchemaVersion + 1)}));
    }
    for (const Access access : {Access::ReadWrite, Access::ReadOnly}) {
        QString error;
        QVERIFY(!SqliteUsageStore::open(path_, access, &error));
        // The message is compared whole, with 3 and 2 written out, so it has to be adapted when
        // kUsageSchemaVersion grows.
        QCOMPARE(error, QStringLiteral("the file has the layout version 3, this program knows only "
                                       "up to 2; a newer Kestro wrote it"));
    }
    RawConnection raw(path_);
    QCOMPARE(raw.rows(QStringLiteral("PRAGMA user_version")), QStringList{"3"});
    // "delete" is SQLite's default mode. A writer that had switched the file to WAL before it
    // looked at the version would show here as "wal".
    QCOMPARE(raw.rows(QStringLiteral("PRAGMA journal_mode")), QStringList{"delete"});
}

void UsageStoreTest::sumsStopAtTheLargestCount() {
    // Counts no line reaches, as a record written by another program might hold: SQLite's SUM
    // fails on them, and 64 bits would wrap.
    const qint64 most = std::numeric_limits<qint64>::max();
    QString error;
    auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(store, qPrintable(error));
    // Two such counts already exceed what SQLite's signed sum can hold, but they still fit in an
    // unsigned 64-bit number, as 2^64 - 2. The third is what would make that wrap as well.
    for (int i = 0; i < 3; ++i) {
        UsageSession s = session("Office", "127.0.0.5", "2026-03-15T10:00:00Z", 60, 0, 1);
        s.bytesSent = static_cast<quint64>(most);
        s.endMs = s.lastSeenMs = most;  // online for ages
        QVERIFY(store->addSession(s) > 0);
    }
    // Ordinary sessions beside the huge ones show how far the limit reaches: this one still counts
    // in a group whose sums have stopped, and the Home session must keep its exact figures.
    QVERIFY(store->addSession(session("Office", "127.0.0.5", "2026-03-16T10:00:00Z", 60, 3, 4)) >
            0);
    QVERIFY(store->addSession(session("Home", "127.0.0.5", "2026-03-16T11:00:00Z", 60, 3, 4)) > 0);
    const qint64 from = utcMs("2026-03-01T00:00:00Z");
    const qint64 to = utcMs("2026-04-01T00:00:00Z");
    const QString cap = QString::number(most);
    // Each column stops on its own: time online and bytes sent are at the limit, while the bytes
    // received still add up to 1 + 1 + 1 + 4 = 7.
    QCOMPARE(describe(*store->summarize(from, to, UsageGrouping::Entry)),
             QStringList({"Home|1|60000|3|4", "Office|4|" + cap + "|" + cap + "|7"}));
    // By day the days' sums are put together from quarter hours, and stop there too.
    QCOMPARE(describe(*store->summarize(from, to, UsageGrouping::Day)),
             QStringList({"2026-03-15|3|" + cap + "|" + cap + "|3", "2026-03-16|2|120000|6|8"}));
    // The volume adds both directions, so the bytes received come on top of a sum already at the
    // limit and must not carry it over.
    QCOMPARE(store->entryVolume(QStringLiteral("Office"), from, to),
             std::optional<quint64>(static_cast<quint64>(most)));
    QCOMPARE(store->entryVolume(QStringLiteral("Home"), from, to), std::optional<quint64>(7));
}

void UsageStoreTest::unreadableSessionsAreLeftOut_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("value");  // an SQL literal
    QTest::newRow("negative bytes sent") << "bytes_sent"
                                         << "-16";
    // The lowest 64-bit integer, -2^63. It has no positive counterpart in 64 bits, so code that
    // negates it or takes its absolute value would overflow.
    QTest::newRow("negative bytes received") << "bytes_received"
                                             << "-9223372036854775808";
    // SQLite keeps this as a floating-point value even in an integer column, because it has no
    // exact integer form. Cut to an integer it would be 0 and look like a valid count, so the sign
    // has to be checked before any conversion.
    QTest::newRow("negative fraction of a byte") << "bytes_received"
                                                 << "-0.5";
}

// A record of this program holds no such row; a damaged or planted one may. Summed, a negative
// count took bytes off its group and made the total wrap ("16 B" under a group of 16777216
// TiB).
void UsageStoreTest::unreadableSessionsAreLeftOut() {
    QFETCH(QString, column);
    QFETCH(QString, value);
    QString error;
    auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
    QVERIFY2(store, qPrintable(error));
    // The ids follow the order of insertion: 1 and 3 are Office, 2 is Home. Damaging 2 and 3
    // leaves one readable session in Office and none in Home.
    for (const char* entry : {"Office", "Home", "Office"})
        QVERIFY(store->addSession(session(entry, "127.0.0.5", "2026-03-15T11:00:00Z", 60, 32, 8)) >
                0);
    RawConnection raw(path_);
    QVERIFY(raw.ok());
    // UsageSession holds its counts unsigned, so a negative one can only get into the file past
    // the store, by plain SQL. The column and the literal are put into the statement as text.
    QVERIFY(
        raw.run({QStringLiteral("UPDATE sessions SET %1 = %2 WHERE id = 2").arg(column, value),
                 QStringLiteral("UPDATE sessions SET %1 = %2 WHERE id = 3").arg(column, value)}));
    const qint64 from = utcMs("2026-03-01T00:00:00Z");
    const qint64 to = utcMs("2026-04-01T00:00:00Z");
    for (const UsageGrouping by : {UsageGrouping::Entry, UsageGrouping::Day}) {
        // The whole group of Home was unreadable: it is no group at all.
        const QString key = by == UsageGrouping::Entry ? "Office" : "2026-03-15";
        QCOMPARE(describe(*store->summarize(from, to, by)),
                 QStringList({key + "|1|60000|32|8", "unreadable|2"}));
    }
    // The volume leaves out the same rows: 32 + 8 of the one readable Office session, and 0 for
    // Home rather than a failure.
    QCOMPARE(store->entryVolume(QStringLiteral("Office"), from, to), std::optional<quint64>(40));
    QCOMPARE(store->entryVolume(QStringLiteral("Home"), from, to), std::optional<quint64>(0));
}

void UsageStoreTest::refusesUntrustedPaths_data() {
    // A name that the test compares in its chain of conditions. A new one needs a branch there, or
    // its row fails.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("access");
    // The path refused, relative to the record's folder ("." for the folder), and why; an
    // empty path: the record is opened.
    QTest::addColumn<QString>("refused");
    QTest::addColumn<int>("flaw");
    const int writer = static_cast<int>(Access::ReadWrite);
    const int reader = static_cast<int>(Access::ReadOnly);
    const int link = static_cast<int>(PathFlaw::Link);
    const int wrongKind = static_cast<int>(PathFlaw::WrongKind);
    const int notOwned = static_cast<int>(PathFlaw::NotOwned);
    const int open = static_cast<int>(PathFlaw::OpenToOthers);
    const int none = static_cast<int>(PathFlaw::None);
    // With a link to a file that does not exist, a writer that simply creates its record would
    // create the target of the link instead, in a folder it was never given.
    QTest::newRow("record a link to a new file, writer")
        << "record dangling link" << writer << "usage.sqlite" << link;
    QTest::newRow("record a link to a record, writer")
        << "record link" << writer << "usage.sqlite" << link;
    QTest::newRow("record a link to a record, reader")
        << "record link" << reader << "usage.sqlite" << link;
    // SQLite opens the -wal and -shm files beside a record by itself, under names derived from the
    // record's. They therefore need the same look as the record before the database is opened.
    QTest::newRow("-wal a link, writer") << "wal link" << writer << "usage.sqlite-wal" << link;
    QTest::newRow("-wal a link, reader") << "wal link" << reader << "usage.sqlite-wal" << link;
    QTest::newRow("-shm a link, writer") << "shm link" << writer << "usage.sqlite-shm" << link;
    QTest::newRow("-shm a link, reader") << "shm link" << reader << "usage.sqlite-shm" << link;
    // Opening a FIFO can block until another process opens the other end, so its kind has to be
    // found out without such an open.
    QTest::newRow("record a FIFO, writer")
        << "record fifo" << writer << "usage.sqlite" << wrongKind;
    QTest::newRow("record a FIFO, reader")
        << "record fifo" << reader << "usage.sqlite" << wrongKind;
    QTest::newRow("-wal a FIFO, reader") << "wal fifo" << reader << "usage.sqlite-wal" << wrongKind;
    // Write permission on a folder is enough to remove, rename or replace the files in it,
    // whatever the permissions of the files themselves. Write access for others and for the group
    // is tried separately.
    QTest::newRow("folder others may write, writer") << "folder 0757" << writer << "." << open;
    QTest::newRow("folder group may write, writer") << "folder 0770" << writer << "." << open;
    QTest::newRow("folder of another user, writer")
        << "folder nobody's" << writer << "." << notOwned;
    QTest::newRow("record group may write, writer")
        << "record 0620" << writer << "usage.sqlite" << open;
    QTest::newRow("record of another user, writer")
        << "record nobody's" << writer << "usage.sqlite" << notOwned;
    // Reading what another user wrote is what root does with the service's record.
    QTest::newRow("record of another user, reader") << "record nobody's" << reader << "" << none;
    QTest::newRow("folder others may write, reader") << "folder 0757" << reader << "" << none;
}

void UsageStoreTest::refusesUntrustedPaths() {
    QFETCH(QString, setup);
    QFETCH(int, access);
    QFETCH(QString, refused);
    QFETCH(int, flaw);
    const QString folder = QFileInfo(path_).absolutePath();
    const QByteArray record = QFile::encodeName(path_);
    // What a planted link points at, in a folder of its own.
    const QString elsewhere = dir_->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString target = elsewhere + QStringLiteral("/target");
    // Giving a file away takes root, so under an ordinary user these rows are reported as skipped
    // rather than failed.
    const bool needsRoot = setup.endsWith(QStringLiteral("nobody's"));
    if (needsRoot && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    {
        // A record with a row, as a server leaves it (no -wal, no -shm once it is closed).
        QString error;
        // The store makes the folder and the record itself, so both start out as a writer accepts
        // them, and each setup below changes one thing about them.
        auto store = SqliteUsageStore::open(path_, Access::ReadWrite, &error);
        QVERIFY2(store, qPrintable(error));
        QVERIFY(store->addSession(
                    session("Office", "127.0.0.5", "2026-03-15T10:00:00Z", 60, 1, 2)) > 0);
    }
    if (setup == "record dangling link" || setup == "record link") {
        // For "record link" the real record moves to the target, so the link leads to a database
        // that would open without trouble: the refusal must come from the link alone. Otherwise
        // the record goes and the target never exists.
        if (setup == "record link")
            QVERIFY(QFile::rename(path_, target));
        else
            QVERIFY(QFile::remove(path_));
        QVERIFY(QFile::link(target, path_));
    } else if (setup == "wal link" || setup == "shm link") {
        QVERIFY(QFile::link(target, path_ + (setup == "wal link" ? "-wal" : "-shm")));
    } else if (setup == "record fifo") {
        QVERIFY(QFile::remove(path_));
        QCOMPARE(::mkfifo(record.constData(), 0600), 0);
    } else if (setup == "wal fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path_ + "-wal").constData(), 0600), 0);
    } else if (setup == "folder 0757" || setup == "folder 0770") {
        // chmod() sets the mode exactly, whereas a mode given at creation would be reduced by the
        // umask.
        QCOMPARE(
            ::chmod(QFile::encodeName(folder).constData(), setup.endsWith("0757") ? 0757 : 0770),
            0);
    } else if (setup == "record 0620") {
        QCOMPARE(::chmod(record.constData(), 0620), 0);
    } else if (setup == "folder nobody's") {
        // These rows run as root only, so any id other than 0 makes a different owner.
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    } else if (setup == "record nobody's") {
        QCOMPARE(::chown(record.constData(), 65534, 65534), 0);
    } else {
        // A setup name without a branch fails here; otherwise a misspelt row would test an
        // unchanged record.
        QFAIL(qPrintable(setup));
    }
    // Taken after the setup and before the open, so it includes what the setup planted. The System
    // filter is needed to list FIFOs and links that lead nowhere.
    QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                                QDir::NoDotAndDotDot);

    QString error;
    std::optional<SqliteUsageStore::PathProblem> problem;
    auto store = SqliteUsageStore::open(path_, static_cast<Access>(access), &error, &problem);
    // The rows with an empty path expect success, and the stored session has to be readable as
    // well: 60 s, 1 byte sent and 2 received. The checks below are for refusals only.
    if (refused.isEmpty()) {
        QVERIFY2(store, qPrintable(error));
        QCOMPARE(
            describe(*store->summarize(0, utcMs("2030-01-01T00:00:00Z"), UsageGrouping::Entry)),
            QStringList{"Office|1|60000|1|2"});
        return;
    }
    QVERIFY(!store);
    QVERIFY(problem);
    const QString refusedPath = refused == "." ? folder : folder + QLatin1Char('/') + refused;
    // The problem names the exact path at fault, which may be the folder or a file beside the
    // record and not the path passed to open(). The message starts with that path too, so a user
    // can see what to look at.
    QCOMPARE(problem->path, refusedPath);
    QCOMPARE(static_cast<int>(problem->verdict.flaw), flaw);
    QCOMPARE(problem->kind, refused == "." ? PathKind::Folder : PathKind::File);
    QVERIFY2(error.startsWith(refusedPath + QLatin1Char(' ')), qPrintable(error));
    // Nothing was made or changed: no file where a link points, none beside the record.
    QVERIFY(!QFileInfo::exists(target) || setup == "record link");
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::System | QDir::Hidden),
             setup == "record link" ? QStringList{"target"} : QStringList());
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                    QDir::NoDotAndDotDot),
             before);
}

void UsageStoreTest::pathFollowsTheEnvironment_data() {
    QTest::addColumn<QString>("usageDb");  // the value of KESTRO_USAGE_DB; "-": unset
    QTest::addColumn<QString>("stateHome");
    QTest::addColumn<QString>("path");  // "~": $HOME
    // "-" stands for a variable that is not set, because an empty string is a case of its own. The
    // next row expects empty settings to act like unset ones.
    QTest::newRow("defaults") << "-"
                              << "-"
                              << "~/.local/state/kestro/usage.sqlite";
    QTest::newRow("empty settings") << ""
                                    << ""
                                    << "~/.local/state/kestro/usage.sqlite";
    QTest::newRow("state home") << "-"
                                << "/var/lib"
                                << "/var/lib/kestro/usage.sqlite";
    // The XDG base directory rules accept absolute paths only, so a relative one counts as not
    // set. Otherwise the place of the record would depend on the working directory.
    QTest::newRow("relative state home ignored") << "-"
                                                 << "state"
                                                 << "~/.local/state/kestro/usage.sqlite";
    // The setting for the file itself goes before the state folder and is used as given, with no
    // folder or name added.
    QTest::newRow("own file") << "/srv/usage.db"
                              << "/var/lib"
                              << "/srv/usage.db";
    // An empty path means that no record is kept.
    QTest::newRow("off") << "none"
                         << "/var/lib"
                         << "";
}

void UsageStoreTest::pathFollowsTheEnvironment() {
    QFETCH(QString, usageDb);
    QFETCH(QString, stateHome);
    QFETCH(QString, path);
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    // Unsetting a variable and setting it to empty text are different states of the environment,
    // so "-" needs qunsetenv().
    const auto set = [](const char* name, const QString& value) {
        if (value == QLatin1String("-"))
            qunsetenv(name);
        else
            qputenv(name, value.toLocal8Bit());
    };
    set("XDG_STATE_HOME", stateHome);
    // The value of KESTRO_USAGE_DB is handed in as an argument and not put into the environment; a
    // null string stands for unset. XDG_STATE_HOME, in contrast, is read from the environment
    // during this call.
    const QString result = usageDatabasePath(usageDb == QLatin1String("-") ? QString() : usageDb);
    // This comes before the comparison because a failing QCOMPARE returns from the function at
    // once, and the changed value would then stay for the rows that follow.
    qputenv("XDG_STATE_HOME", savedState);
    // A leading '~' in the table is replaced by the home folder of whoever runs the test, so the
    // expected paths hold for any user.
    QCOMPARE(result, path.startsWith(QLatin1Char('~')) ? QDir::homePath() + path.mid(1) : path);
}

int main(int argc, char** argv) {
    // Before anything reads the zone: the local days of the groupings.
    qputenv("TZ", kZone);
    // Temporary folders stand in for the user's runtime and configuration folders, so the tests
    // neither read nor change real settings. They are declared before the application and so are
    // deleted after it is gone.
    QTemporaryDir runtimeDir;
    QTemporaryDir configDir;
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", configDir.path().toLocal8Bit());
    // Lets the tests run without a display. Qt reads it when the application object is made, so it
    // must be set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    UsageStoreTest test;
    // The result of qExec() becomes the exit code: 0 when no test failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_usage_store.moc"

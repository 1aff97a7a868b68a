// `kestro --usage` seen from outside: the binary reads a real usage record, written beforehand
// through the program's own SQLite store and held open by that writer all along, and prints
// the exact table (English and German, by entry, host and day), the limits' use, and the JSON
// of docs/usage-json.md; it refuses bad arguments, a missing or switched-off record and bad
// limits, and a record that is a FIFO or a link. A server opens the record at its start, and
// serves on when the file is unusable or lies where another user can plant or swap it.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.h"
#include "usage/sqlite_usage_store.h"

using namespace e2e;
using kestro::SqliteUsageStore;
using kestro::UsageEnding;
using kestro::UsageSession;

namespace {

// Loopback addresses for the two ends of the server tests: the server listens for calls on the
// first, and the peer that sends "ping" has the second. They differ from the 127.0.0.x requesters
// in the planted sessions.
const QString kServerIp = QStringLiteral("127.0.26.1");
const QString kPeerIp = QStringLiteral("127.0.26.2");

constexpr quint64 kMiB = 1ULL << 20;
constexpr quint64 kGiB = 1ULL << 30;

// Covers three cases at once: Office and Mobile have sessions in the current limit month (Mobile's
// depends on the day), Home has none. Home uses a decimal unit, so 2 GB is 2,000,000,000 bytes and
// prints as 1.9 GiB.
const QString kLimits = QStringLiteral("Office=1 GiB, Mobile=500 MiB, Home=2 GB;start=15");

// The strings passed in end in Z, so Qt reads them as UTC. Without the Z, Qt::ISODate would take
// them as local time.
qint64 utcMs(const QString& iso) {
    return QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch();
}

// Builds a session whose online time is exactly onlineSeconds, since the last reading lies that
// far after the start. An open session has endMs 0, so its online time can come only from
// lastSeenMs.
UsageSession session(const QString& entry, const QString& requester, qint64 startMs,
                     qint64 onlineSeconds, quint64 sent, quint64 received, UsageEnding ending) {
    UsageSession s;
    s.entry = entry;
    s.backend = QStringLiteral("sim");
    s.requester = requester;
    s.startMs = startMs;
    s.lastSeenMs = startMs + onlineSeconds * 1000;
    s.endMs = ending == UsageEnding::Open ? 0 : s.lastSeenMs;
    s.bytesSent = sent;
    s.bytesReceived = received;
    s.ending = ending;
    return s;
}

// The test runs in UTC, as the binaries it starts do.
QDate today() {
    return QDateTime::currentDateTimeUtc().date();
}

// The first day of the limit month of kLimits (start=15) that today is in.
QDate limitMonthStart() {
    // On 10 March this gives 15 February, on 15 March it gives 15 March itself. Every month has a
    // 15th, so addMonths never has to move the day.
    const QDate fifteenth(today().year(), today().month(), 15);
    return today().day() >= 15 ? fifteenth : fifteenth.addMonths(-1);
}

// A run of `kestro --usage ...` to its end.
struct UsageRun {
    // Stays -1 when the binary does not start or does not end in time, so a comparison with 0 or 1
    // fails instead of passing on a run that never happened.
    int status = -1;
    QStringList out;
    QStringList err;
};

}  // namespace

// QtTest calls the private slots in the order they are declared, initTestCase first, and a slot
// ending in _data before the test it feeds. The tests share the record that initTestCase fills, so
// a test that writes to it must undo that, or use a file of its own.
class UsageTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void tableByEntryInEnglish();
    void tableByHostInGerman();
    void tableByDayOfTheLastDays();
    void limitsBelowTheTable_data();
    void limitsBelowTheTable();
    void jsonFollowsItsSchema();
    void readsBesideAnOpenWriteTransaction();
    void countsBeyondTheRecordAndUnreadableSessions();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void noRecordIsAnError_data();
    void noRecordIsAnError();
    void serverOpensTheRecordAndServesWithoutIt();
    void serverRefusesAPlantedRecord_data();
    void serverRefusesAPlantedRecord();

  private:
    // A null database means the shared record at path_, and null limits leave KESTRO_LIMITS unset
    // by this call. The test is for null, not for empty.
    UsageRun run(const QStringList& arguments, bool german = false,
                 const QString& limits = QString(), const QString& database = QString());

    // Declared before writer_, because members are destroyed in reverse order: the store closes
    // its file before the folder is deleted.
    QTemporaryDir dir_;
    QString path_;
    // Stays open from initTestCase to the end of the program, so the binaries started on path_
    // read a record that a writer still holds.
    std::unique_ptr<SqliteUsageStore> writer_;
};

// February 2025 (two entries, one with a tab in its name, two hosts and one connection from
// outside Kestro, sessions on both edges of the month), and two sessions of the last two days
// for the limits and --days.
void UsageTest::initTestCase() {
    QVERIFY(dir_.isValid());
    // The two folders do not exist in the new temporary folder, so the store has to create them
    // for open to succeed.
    path_ = dir_.filePath(QStringLiteral("state/kestro/usage.sqlite"));
    QString error;
    writer_ = SqliteUsageStore::open(path_, SqliteUsageStore::Access::ReadWrite, &error);
    QVERIFY2(writer_, qPrintable(error));
    const QString a = QStringLiteral("127.0.0.5");
    const QString b = QStringLiteral("127.0.0.17");
    const QString office = QStringLiteral("Office");
    const QString mobile = QStringLiteral("Mobile");
    // A failed call starts in the last second of February with no online time and no bytes. It
    // still counts as a session, which is why Mobile has 2 of them in February with only 45
    // seconds.
    UsageSession failed =
        session(mobile, a, utcMs("2025-02-28T23:59:59Z"), 0, 0, 0, UsageEnding::Failed);
    failed.failure = QStringLiteral("no carrier");
    // The recent sessions are placed relative to this midnight: 12 hours before it is noon
    // yesterday, 60 seconds after it is 00:01 today. So they fall on the right days whatever the
    // hour of the run.
    const QDateTime midnight(today(), QTime(0, 0), Qt::UTC);
    // Five of the nine lie in February by their start. The one from 31 January 23:59:59 runs 99
    // seconds into the month and the one from 1 March 00:00:00 starts just after it; both must
    // stay out, and each would raise the session count of 5.
    const std::vector<UsageSession> sessions = {
        session(office, a, utcMs("2025-01-31T23:59:59Z"), 100, 1, 1, UsageEnding::Request),
        session(office, a, utcMs("2025-02-03T08:00:00Z"), 5400, 3 * kMiB / 2, 20 * kMiB,
                UsageEnding::Request),
        session(office, QString(), utcMs("2025-02-10T22:00:00Z"), qint64{26} * 3600, 3 * kGiB,
                5 * kGiB, UsageEnding::Dropped),
        session(mobile, b, utcMs("2025-02-10T23:59:59Z"), 45, 512, 1023, UsageEnding::Idle),
        session(QStringLiteral("Lab\tB"), b, utcMs("2025-02-15T12:00:00Z"), 60, 1024, 1536,
                UsageEnding::Request),
        failed,
        session(office, a, utcMs("2025-03-01T00:00:00Z"), 100, 1, 1, UsageEnding::Request),
        session(mobile, b, midnight.addSecs(qint64{-12} * 3600).toMSecsSinceEpoch(), 600,
                100 * kMiB, 300 * kMiB, UsageEnding::Request),
        session(office, a, midnight.addSecs(60).toMSecsSinceEpoch(), 1800, 200 * kMiB, 600 * kMiB,
                UsageEnding::Open),
    };
    // addSession returns a positive number on success. Stopping at the first failure keeps later
    // tables from differing for a reason that is hard to see.
    for (const UsageSession& s : sessions)
        QVERIFY2(writer_->addSession(s) > 0, qPrintable(writer_->lastError()));
}

UsageRun UsageTest::run(const QStringList& arguments, bool german, const QString& limits,
                        const QString& database) {
    // A new process for each run, so the language and environment set below do not carry over to
    // the next one.
    KestroProcess kestro(0);
    if (german)
        kestro.setGerman();
    // Days and months are cut at midnight in the binary's time zone. With another zone, the
    // session of 10 February 23:59:59 UTC could move to the 11th and the one of 1 March into
    // February.
    kestro.setEnvironment(QStringLiteral("TZ"), QStringLiteral("UTC"));
    // Tests pass "none" or a path of their own here; a null string, the default argument, selects
    // the shared record.
    kestro.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), database.isNull() ? path_ : database);
    if (!limits.isNull())
        kestro.setEnvironment(QStringLiteral("KESTRO_LIMITS"), limits);
    UsageRun result;
    // Leaves with status -1 and no lines, which the callers' comparisons then report as a failure.
    if (!kestro.start(QStringList{QStringLiteral("--usage")} + arguments) || !kestro.waitForExit())
        return result;
    result.status = kestro.exitCode();
    result.out = kestro.outputLines();
    result.err = kestro.errorLines();
    return result;
}

// Office adds 5400 s and 26 h to 99,000 s, printed as 1d 03:30:00. Its 3 GiB plus 1.5 MiB sent
// still round to 3.0 GiB. Mobile's 1023 B stay in bytes, being one short of 1 KiB.
void UsageTest::tableByEntryInEnglish() {
    // The default grouping; names from the record escaped; "1d" from a day online.
    const UsageRun result = run({QStringLiteral("--month"), QStringLiteral("2025-02")});
    QCOMPARE(result.err, QStringList());
    QCOMPARE(result.status, 0);
    // The comparison is exact down to the padding: column widths follow the longest cell, and the
    // tab in "Lab\tB" is printed as a backslash and a t, so the name takes 6 places.
    QCOMPARE(result.out, QStringList({
                             "Usage from 2025-02-01 to 2025-02-28",
                             "Entry   Sessions       Online     Sent  Received",
                             "Lab\\tB         1      0:01:00  1.0 KiB   1.5 KiB",
                             "Mobile         2      0:00:45    512 B    1023 B",
                             "Office         2  1d 03:30:00  3.0 GiB   5.0 GiB",
                             "------------------------------------------------",
                             "Total          5  1d 03:31:45  3.0 GiB   5.0 GiB",
                         }));
}

void UsageTest::tableByHostInGerman() {
    const UsageRun result = run({QStringLiteral("--by"), QStringLiteral("host"),
                                 QStringLiteral("--month"), QStringLiteral("2025-02")},
                                true);
    QCOMPARE(result.err, QStringList());
    QCOMPARE(result.status, 0);
    QCOMPARE(result.out,
             QStringList({
                 "Nutzung vom 2025-02-01 bis 2025-02-28",
                 "Rechner               Sitzungen       Online  Gesendet  Empfangen",
                 "au\u00dferhalb von Kestro          1  1d 02:00:00   3,0 GiB    5,0 GiB",
                 "127.0.0.17                    2      0:01:45   1,5 KiB    2,5 KiB",
                 "127.0.0.5                     2      1:30:00   1,5 MiB   20,0 MiB",
                 "-----------------------------------------------------------------",
                 "Summe                         5  1d 03:31:45   3,0 GiB    5,0 GiB",
             }));
}

// A session belongs wholly to the day it starts on, even when it runs past midnight, and days
// without sessions get no row.
void UsageTest::tableByDayOfTheLastDays() {
    const UsageRun month = run({QStringLiteral("--month"), QStringLiteral("2025-02"),
                                QStringLiteral("--by"), QStringLiteral("day")});
    QCOMPARE(month.status, 0);
    // The 26-hour session from 10 February 22:00 and the 45 seconds from 23:59:59 both stay on the
    // 10th: 93,645 s, or 1d 02:00:45. Nothing is carried over to the 11th or 12th.
    QCOMPARE(month.out, QStringList({
                            "Usage from 2025-02-01 to 2025-02-28",
                            "Day         Sessions       Online     Sent  Received",
                            "2025-02-03         1      1:30:00  1.5 MiB  20.0 MiB",
                            "2025-02-10         2  1d 02:00:45  3.0 GiB   5.0 GiB",
                            "2025-02-15         1      0:01:00  1.0 KiB   1.5 KiB",
                            "2025-02-28         1      0:00:00      0 B       0 B",
                            "----------------------------------------------------",
                            "Total              5  1d 03:31:45  3.0 GiB   5.0 GiB",
                        }));

    // Today and yesterday; the open session counts up to its last reading.
    const UsageRun days = run({QStringLiteral("--days"), QStringLiteral("2"),
                               QStringLiteral("--by"), QStringLiteral("day")});
    // Today counts as one of the days, so 2 means yesterday and today. February's sessions are out
    // of the range.
    QCOMPARE(days.status, 0);
    const QString yesterday = today().addDays(-1).toString(Qt::ISODate);
    const QString now = today().toString(Qt::ISODate);
    // No online time here reaches a day, so the Online column is narrower than in the February
    // tables. Today's 30 minutes come from the open session's last reading, 1800 s after its
    // start.
    QCOMPARE(days.out, QStringList({
                           QStringLiteral("Usage from %1 to %2").arg(yesterday, now),
                           "Day         Sessions   Online       Sent   Received",
                           yesterday + "         1  0:10:00  100.0 MiB  300.0 MiB",
                           now + "         1  0:30:00  200.0 MiB  600.0 MiB",
                           "---------------------------------------------------",
                           "Total              2  0:40:00  300.0 MiB  900.0 MiB",
                       }));
    // Only today.
    const UsageRun one = run({QStringLiteral("--days"), QStringLiteral("1")});
    QCOMPARE(one.status, 0);
    // Index 2 is the first row after the title and the header. If yesterday were counted too,
    // Mobile would sort before Office and stand here.
    QCOMPARE(one.out.value(2), QStringLiteral("Office         1  0:30:00  200.0 MiB  600.0 MiB"));
}

void UsageTest::limitsBelowTheTable_data() {
    QTest::addColumn<bool>("german");
    QTest::addColumn<QStringList>("lines");
    // The limit month starts on the 15th; yesterday belongs to it unless today is the 15th.
    const QDate start = limitMonthStart();
    // False only on the 15th, when the limit month starts today and yesterday's Mobile session
    // belongs to the one before. On the 16th, yesterday is the 15th itself and counts.
    const bool withYesterday = today().addDays(-1) >= start;
    const QString from = start.toString(Qt::ISODate);
    // A limit counts sent and received together: Office has 200 + 600 = 800 MiB of 1024 MiB,
    // 78.125 %, printed as 78.1. Mobile has 100 + 300 = 400 MiB of 500 MiB, or 0 B on the 15th.
    QTest::newRow("English") << false
                             << QStringList{
                                    QStringLiteral("Limit of Office: 800.0 MiB of 1.0 GiB used "
                                                   "(78.1 %) in the month from %1")
                                        .arg(from),
                                    QStringLiteral("Limit of Mobile: %1 of 500.0 MiB used (%2 %) "
                                                   "in the month from %3")
                                        .arg(withYesterday ? "400.0 MiB" : "0 B",
                                             withYesterday ? "80.0" : "0.0", from),
                                    QStringLiteral("Limit of Home: 0 B of 1.9 GiB used (0.0 %) in "
                                                   "the month from %1")
                                        .arg(from),
                                };
    // The same amounts as in the English row. Only the words and the decimal comma differ.
    QTest::newRow("German") << true
                            << QStringList{
                                   QStringLiteral("Limit von Office: 800,0 MiB von 1,0 GiB "
                                                  "verbraucht (78,1 %) im Monat ab %1")
                                       .arg(from),
                                   QStringLiteral("Limit von Mobile: %1 von 500,0 MiB verbraucht "
                                                  "(%2 %) im Monat ab %3")
                                       .arg(withYesterday ? "400,0 MiB" : "0 B",
                                            withYesterday ? "80,0" : "0,0", from),
                                   QStringLiteral("Limit von Home: 0 B von 1,9 GiB verbraucht "
                                                  "(0,0 %) im Monat ab %1")
                                       .arg(from),
                               };
}

// The table's rows are not compared, since they depend on the date: on the 1st of a month,
// yesterday's session belongs to the previous month and is missing from the table.
void UsageTest::limitsBelowTheTable() {
    QFETCH(bool, german);
    QFETCH(QStringList, lines);
    // The table of the default period (this month) first, an empty line, then the limits.
    const UsageRun result = run({}, german, kLimits);
    QCOMPARE(result.err, QStringList());
    QCOMPARE(result.status, 0);
    const QDate first(today().year(), today().month(), 1);
    // The default period runs to the last day of the month, not to today. First of next month
    // minus one day gives that day for any month length, leap years included.
    QCOMPARE(result.out.value(0), (german ? QStringLiteral("Nutzung vom %1 bis %2")
                                          : QStringLiteral("Usage from %1 to %2"))
                                      .arg(first.toString(Qt::ISODate),
                                           first.addMonths(1).addDays(-1).toString(Qt::ISODate)));
    // Taken from the end, because the number of table rows above varies. The empty line in front
    // is part of the comparison, as it separates the table from the limits.
    QCOMPARE(result.out.mid(result.out.size() - 4), QStringList{QString()} + lines);
}

// Compares whole sets of keys besides the values, so a key that is added, renamed or dropped fails
// the test just as a wrong number does.
void UsageTest::jsonFollowsItsSchema() {
    const UsageRun result =
        run({QStringLiteral("--json"), QStringLiteral("--month"), QStringLiteral("2025-02"),
             QStringLiteral("--by"), QStringLiteral("host")},
            false, kLimits);
    QCOMPARE(result.err, QStringList());
    QCOMPARE(result.status, 0);
    QCOMPARE(result.out.size(), qsizetype(1));  // one object on one line
    // Keeps the parser's message for the failure output. If the line is not valid JSON, the
    // document is null and isObject() is false.
    QJsonParseError parseError{};
    const QJsonDocument document =
        QJsonDocument::fromJson(result.out.first().toUtf8(), &parseError);
    QVERIFY2(document.isObject(), qPrintable(parseError.errorString()));
    const QJsonObject root = document.object();

    // A set makes the comparison independent of the order of the keys.
    const auto keysOf = [](const QJsonObject& object) {
        const QStringList keys = object.keys();
        return std::set<QString>(keys.cbegin(), keys.cend());
    };
    // Shared by the groups and the total; a group has "key" in addition, and the total must not
    // have it.
    const std::set<QString> totalsKeys{"sessions", "online_seconds", "bytes_sent",
                                       "bytes_received"};
    std::set<QString> groupKeys = totalsKeys;
    groupKeys.insert(QStringLiteral("key"));
    QCOMPARE(keysOf(root),
             (std::set<QString>{"schema", "from", "to", "by", "groups", "total", "limits"}));
    QCOMPARE(root.value("schema").toInteger(), qint64(1));
    QCOMPARE(root.value("from").toString(), QStringLiteral("2025-02-01T00:00:00+00:00"));
    // The end is exclusive here: the first moment after the period. The table prints the last day
    // in it, 2025-02-28, for the same run.
    QCOMPARE(root.value("to").toString(), QStringLiteral("2025-03-01T00:00:00+00:00"));
    QCOMPARE(root.value("by").toString(), QStringLiteral("host"));

    // key, sessions, online_seconds, bytes_sent, bytes_received
    struct Totals {
        const char* key;
        qint64 sessions, online, sent, received;
    };
    // The QtTest macros return from the lambda, not from the test. A mismatch in one group marks
    // the test as failed, and the remaining groups are still checked.
    const auto check = [&](const QJsonValue& value, const Totals& expected, bool group) {
        QVERIFY(value.isObject());
        const QJsonObject o = value.toObject();
        QCOMPARE(keysOf(o), group ? groupKeys : totalsKeys);
        // The total has no key, so the empty one in its expected values is not looked at.
        if (group)
            QCOMPARE(o.value("key").toString(), QString::fromUtf8(expected.key));
        QCOMPARE(o.value("sessions").toInteger(), expected.sessions);
        QCOMPARE(o.value("online_seconds").toInteger(), expected.online);
        QCOMPARE(o.value("bytes_sent").toInteger(), expected.sent);
        QCOMPARE(o.value("bytes_received").toInteger(), expected.received);
    };
    const QJsonArray groups = root.value("groups").toArray();
    // The same hosts and order as in the German table, but with exact numbers. Sessions from
    // outside Kestro have an empty key here, not the phrase the table shows.
    const Totals expectedGroups[] = {
        {"", 1, qint64{26} * 3600, qint64(3 * kGiB), qint64(5 * kGiB)},
        {"127.0.0.17", 2, 105, 1536, 2559},
        {"127.0.0.5", 2, 5400, qint64(3 * kMiB / 2), qint64(20 * kMiB)},
    };
    // Has to come before the loop, which runs over the received groups and uses the same index in
    // the expected array. One group too many would read past its end.
    QCOMPARE(groups.size(), qsizetype(std::size(expectedGroups)));
    for (qsizetype i = 0; i < groups.size(); ++i)
        check(groups.at(i), expectedGroups[i], true);
    // Sums of the three groups: 93,600 + 105 + 5400 = 99,105 s, the 1d 03:31:45 of the tables. The
    // bytes are exact, so the small amounts that rounding hides in "3.0 GiB" are checked here.
    check(root.value("total"),
          {"", 5, qint64{26} * 3600 + 105 + 5400, qint64(3 * kGiB + 1536 + 3 * kMiB / 2),
           qint64(5 * kGiB + 2559 + 20 * kMiB)},
          false);

    const QDate start = limitMonthStart();
    const bool withYesterday = today().addDays(-1) >= start;
    struct Limit {
        const char* entry;
        qint64 limit, used;
        double percent;
    };
    // In the order of KESTRO_LIMITS, not sorted by name. The percentage is rounded to one decimal
    // in the JSON too, 78.1 and not 78.125, while 2 GB is given as its exact bytes.
    const Limit expectedLimits[] = {
        {"Office", qint64(kGiB), qint64(800 * kMiB), 78.1},
        {"Mobile", qint64(500 * kMiB), withYesterday ? qint64(400 * kMiB) : 0,
         withYesterday ? 80.0 : 0.0},
        {"Home", 2'000'000'000, 0, 0.0},
    };
    const QJsonArray limits = root.value("limits").toArray();
    // Guards the index into expectedLimits, as for the groups above.
    QCOMPARE(limits.size(), qsizetype(std::size(expectedLimits)));
    for (qsizetype i = 0; i < limits.size(); ++i) {
        const QJsonObject o = limits.at(i).toObject();
        const Limit& expected = expectedLimits[i];
        QCOMPARE(keysOf(o), (std::set<QString>{"entry", "limit_bytes", "used_bytes", "percent",
                                               "month_start"}));
        QCOMPARE(o.value("entry").toString(), QString::fromUtf8(expected.entry));
        QCOMPARE(o.value("limit_bytes").toInteger(), expected.limit);
        QCOMPARE(o.value("used_bytes").toInteger(), expected.used);
        QCOMPARE(o.value("percent").toDouble(), expected.percent);
        // A plain date, unlike "from" and "to", which carry a time and an offset. The limits cover
        // the current limit month although the run asked for February 2025.
        QCOMPARE(o.value("month_start").toString(), start.toString(Qt::ISODate));
    }

    // Without limits the list is empty; names are JSON strings as they are.
    const UsageRun plain =
        run({QStringLiteral("--json"), QStringLiteral("--month"), QStringLiteral("2025-02")});
    // Without --by, the grouping is by entry, as in the table.
    QCOMPARE(plain.status, 0);
    const QJsonObject byEntry = QJsonDocument::fromJson(plain.out.value(0).toUtf8()).object();
    QCOMPARE(byEntry.value("by").toString(), QStringLiteral("entry"));
    QCOMPARE(byEntry.value("limits").toArray(), QJsonArray());
    // "Lab" sorts first. The key comes back from the parser with a real tab in it: only JSON's own
    // escaping applies, not the backslash form of the table.
    QCOMPARE(byEntry.value("groups").toArray().at(0).toObject().value("key").toString(),
             QStringLiteral("Lab\tB"));
}

void UsageTest::readsBesideAnOpenWriteTransaction() {
    // Another writer in the middle of a transaction: the reader sees what was committed.
    const QString name = QStringLiteral("holder");
    {
        // A second connection to the shared file, next to writer_. The inner block ends the life
        // of db and query before removeDatabase, which would otherwise warn that the connection is
        // still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path_);
        QVERIFY(db.open());
        QSqlQuery query(db);
        // IMMEDIATE takes SQLite's write lock at once, not at the first write. The binary below
        // therefore runs while the lock is held.
        QVERIFY(query.exec(QStringLiteral("BEGIN IMMEDIATE")));
        // The start is 8 February 2025, 07:33:20 UTC, inside the month asked for. If the reader
        // saw the row, there would be a line for "Uncommitted" and a sixth session.
        QVERIFY(query.exec(QStringLiteral(
            "INSERT INTO sessions (entry, start_ms) VALUES ('Uncommitted', 1739000000000)")));
        const UsageRun result = run({QStringLiteral("--month"), QStringLiteral("2025-02")});
        QCOMPARE(result.status, 0);
        // Title, header, three entries, rule and total. The uncommitted entry would make it eight
        // lines.
        QCOMPARE(result.out.size(), qsizetype(7));
        QCOMPARE(result.out.value(6),
                 QStringLiteral("Total          5  1d 03:31:45  3.0 GiB   5.0 GiB"));
        // Takes the row back, so the shared record is unchanged for the tests that follow.
        QVERIFY(query.exec(QStringLiteral("ROLLBACK")));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Counts that no line reaches and a negative one, as a damaged or planted record may hold: the
// sums stop at the largest count the record can hold instead of wrapping ("16 B" of total under
// a group of 16777216 TiB), and the unreadable session is left out and reported.
void UsageTest::countsBeyondTheRecordAndUnreadableSessions() {
    // The damaged sessions go into a record of their own, since the other tests need exact sums
    // from the shared one.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("usage.sqlite"));
    // 2^63 - 1, the largest value of SQLite's signed 64-bit integers. Divided by 2^40 and rounded,
    // it is the 8388608.0 TiB in the table below.
    const qint64 most = std::numeric_limits<qint64>::max();
    const qint64 start = QDateTime(today(), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    {
        QString error;
        const auto store =
            SqliteUsageStore::open(path, SqliteUsageStore::Access::ReadWrite, &error);
        QVERIFY2(store, qPrintable(error));
        // The order matters: in a new record the sessions get the ids 1 to 4, and the UPDATE below
        // picks the third, the one with 16 bytes. Inserting another one before it would damage the
        // wrong session.
        for (const quint64 sent : {quint64(most), quint64(most), quint64(16), quint64(32)}) {
            // The byte count decides the entry: both sessions with the largest count go to Office,
            // so the overflow happens within a group and not only in the total.
            const QString entry = sent == 16 ? "Home" : sent == 32 ? "Lab" : "Office";
            QVERIFY(store->addSession(session(entry, QStringLiteral("127.0.0.5"), start, 60, sent,
                                              1, UsageEnding::Request)) > 0);
        }
        // The store takes byte counts as unsigned numbers, so a negative one has to be written
        // with plain SQL.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "planter");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("UPDATE sessions SET bytes_sent = -16 WHERE id = 3")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("planter"));
    const QString first = today().toString(QStringLiteral("yyyy-MM-01"));
    const QString last =
        QDate(today().year(), today().month(), today().daysInMonth()).toString(Qt::ISODate);
    // Goes to the error output in both runs, while the exit status stays 0: the readable sessions
    // are still reported.
    const QString unreadable =
        QStringLiteral(
            "Kestro: The usage record %1 has unreadable sessions, left out of every sum: 1 (with "
            "a negative byte count).")
            .arg(path);

    const UsageRun table = run({}, false, QString(), path);
    QCOMPARE(table.status, 0);
    QCOMPARE(table.err, QStringList{unreadable});
    // Home is gone, as its one session is the unreadable one. Office stops at the largest count
    // instead of twice that, and adding Lab's 32 bytes leaves the total there. Sessions, time and
    // received bytes are added as usual from the three that remain.
    QCOMPARE(table.out, QStringList({
                            QStringLiteral("Usage from %1 to %2").arg(first, last),
                            "Entry   Sessions   Online           Sent  Received",
                            "Lab            1  0:01:00           32 B       1 B",
                            "Office         2  0:02:00  8388608.0 TiB       2 B",
                            "--------------------------------------------------",
                            "Total          3  0:03:00  8388608.0 TiB       3 B",
                        }));

    // The warning stays off the standard output here too, so that output is still a single JSON
    // line.
    const UsageRun json = run({QStringLiteral("--json")}, false, QString(), path);
    QCOMPARE(json.status, 0);
    QCOMPARE(json.err, QStringList{unreadable});
    QCOMPARE(json.out.size(), 1);
    const QJsonObject root = QJsonDocument::fromJson(json.out.first().toUtf8()).object();
    const QJsonObject total = root.value(QStringLiteral("total")).toObject();
    QCOMPARE(total.value(QStringLiteral("sessions")).toInteger(), 3);
    // Compared as a 64-bit integer. A double cannot hold 2^63 - 1 and would round it to 2^63.
    QCOMPARE(total.value(QStringLiteral("bytes_sent")).toInteger(), most);
    QCOMPARE(total.value(QStringLiteral("bytes_received")).toInteger(), 3);
    const QJsonArray groups = root.value(QStringLiteral("groups")).toArray();
    QCOMPARE(groups.size(), 2);
    // Index 0 is Lab and index 1 Office; Home has no group at all, not one with zeros.
    QCOMPARE(groups.at(1).toObject().value(QStringLiteral("bytes_sent")).toInteger(), most);
}

// Each row breaks one rule: the form or range of a value, a missing value, two periods at once, a
// repeated option, an unknown grouping or an unknown option.
void UsageTest::refusesBadArguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("month 13") << QStringList{"--month", "2025-13"};
    QTest::newRow("month without year") << QStringList{"--month", "02"};
    QTest::newRow("month of a day") << QStringList{"--month", "2025-02-01"};
    QTest::newRow("month missing") << QStringList{"--month"};
    // 0 here and 3661 in the next row lie just outside the accepted range of 1 to 3660.
    QTest::newRow("no days") << QStringList{"--days", "0"};
    QTest::newRow("too many days") << QStringList{"--days", "3661"};
    QTest::newRow("days not a number") << QStringList{"--days", "7d"};
    QTest::newRow("month and days") << QStringList{"--month", "2025-02", "--days", "7"};
    QTest::newRow("by week") << QStringList{"--by", "week"};
    QTest::newRow("twice by") << QStringList{"--by", "day", "--by", "host"};
    QTest::newRow("unknown option") << QStringList{"--csv"};
}

void UsageTest::refusesBadArguments() {
    QFETCH(QStringList, arguments);
    const UsageRun result = run(arguments);
    // Every bad call gives the same two lines on the error output and nothing on the standard
    // output, so a script that reads the table or the JSON never gets the help text as data.
    QCOMPARE(result.status, 1);
    QCOMPARE(result.out, QStringList());
    QCOMPARE(result.err,
             QStringList({"Usage: kestro --usage [--month YYYY-MM | --days N] [--by "
                          "entry|host|day] [--json]",
                          "       (--days: the last N days up to today, 1 to 3660; default: "
                          "this month)"}));
}

void UsageTest::noRecordIsAnError_data() {
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("limits");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("line");
    // Not even the folder exists. The test checks at its end that looking for the record has not
    // created it.
    const QString missing = dir_.filePath(QStringLiteral("nowhere/usage.sqlite"));
    QTest::newRow("missing") << missing << QString() << false
                             << QStringLiteral(
                                    "Kestro: There is no usage record at %1 (a server "
                                    "writes it; KESTRO_USAGE_DB names another file).")
                                    .arg(missing);
    QTest::newRow("missing, German")
        << missing << QString() << true
        << QStringLiteral(
               "Kestro: Es gibt kein Nutzungsprotokoll unter %1 (ein Server schreibt "
               "es; KESTRO_USAGE_DB nennt eine andere Datei).")
               .arg(missing);
    QTest::newRow("off") << "none" << QString() << false
                         << "Kestro: The usage record is off (KESTRO_USAGE_DB=none).";
    // The null database selects the good shared record, so only the limits can be the cause of the
    // refusal. The amount is valid, but day 31 is beyond 28, the last day that every month has.
    QTest::newRow("bad limits") << QString() << "Office=10 GiB;start=31" << false
                                << "Kestro: KESTRO_LIMITS=Office=10 GiB;start=31 is no list of "
                                   "volume limits; use ENTRY=AMOUNT with a unit (B, KiB, MiB, "
                                   "GiB, TiB, kB, MB, GB, TB), separated by commas, optionally "
                                   "followed by ;start=DAY (1 to 28), such as Office=10 "
                                   "GiB;start=15.";
    const QString notDatabase = dir_.filePath(QStringLiteral("phonebook"));
    // The text has to be there: SQLite takes an empty file for a new, empty database, but 1400
    // bytes without its header are "not a database". The QFile closes at the end of this function,
    // so the text is on disk before the first row runs.
    QFile file(notDatabase);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray("Office\t8192@0\n").repeated(100));
    QTest::newRow("not a database")
        << notDatabase << QString() << false
        << QStringLiteral(
               "Kestro: The usage record %1 cannot be read: the file is not a usage "
               "database or is damaged (file is not a database).")
               .arg(notDatabase);
    // A FIFO would hold the reader up until something writes to it.
    const QString fifo = dir_.filePath(QStringLiteral("fifo.sqlite"));
    ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
    // The path stands twice in the message, and a single arg() replaces both places.
    QTest::newRow("FIFO") << fifo << QString() << false
                          << QStringLiteral(
                                 "Kestro: The usage record %1 cannot be read: %1 is no regular "
                                 "file.")
                                 .arg(fifo);
    QTest::newRow("FIFO, German")
        << fifo << QString() << true
        << QString::fromUtf8(
               "Kestro: Das Nutzungsprotokoll %1 kann nicht gelesen werden: %1 ist keine "
               "gewöhnliche Datei.")
               .arg(fifo);
    // Points to the good record, so the refusal can come only from the link itself and not from
    // what it leads to.
    const QString link = dir_.filePath(QStringLiteral("link.sqlite"));
    QFile::link(path_, link);
    QTest::newRow("link to the record")
        << link << QString() << false
        << QStringLiteral("Kestro: The usage record %1 cannot be read: %1 is a symbolic link.")
               .arg(link);
}

void UsageTest::noRecordIsAnError() {
    QFETCH(QString, database);
    QFETCH(QString, limits);
    QFETCH(bool, german);
    QFETCH(QString, line);
    // Reaches the binary without arguments, so any error comes from the record or the limits and
    // not from the command line.
    const UsageRun result = run({}, german, limits, database);
    QCOMPARE(result.status, 1);
    QCOMPARE(result.out, QStringList());
    QCOMPARE(result.err, QStringList{line});
    // Nothing was created.
    QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("nowhere"))));
}

// Two servers run one after the other on the same addresses: the first with a new record, the
// second with a file that is no database.
void UsageTest::serverOpensTheRecordAndServesWithoutIt() {
    // A server creates its record at its start, private to its user.
    const QString fresh = dir_.filePath(QStringLiteral("server/state/usage.sqlite"));
    {
        // The callback sets the server up before it starts; the path lies in two folders that do
        // not exist yet.
        ServedPeer served = startServer(kServerIp, kPeerIp, [&](KestroProcess& server) {
            server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), fresh);
        });
        QVERIFY2(served.ok(), qPrintable(served.error));
        QVERIFY(QFileInfo::exists(fresh));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(fresh).constData(), &info), 0);
        // The mask leaves the permission bits and drops the file type that st_mode also holds.
        // 0600 means that group and others can neither read nor write the record.
        QCOMPARE(info.st_mode & 0777, 0600u);
        QString error;
        // Opened while the server is still running, so the file must already be a complete record
        // with its schema version, before any session is written.
        const auto reader =
            SqliteUsageStore::open(fresh, SqliteUsageStore::Access::ReadOnly, &error);
        QVERIFY2(reader, qPrintable(error));
        QCOMPARE(reader->schemaVersion(), kestro::kUsageSchemaVersion);
        // The first server has to be gone before the second one starts on the same address.
        served.server->terminate();
        QVERIFY(served.server->waitForExit());
    }

    // One that cannot be used is reported once, in the server's language, and it serves on.
    const QString damaged = dir_.filePath(QStringLiteral("phonebook.sqlite"));
    QFile file(damaged);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("Office\t8192@0\n").repeated(100));
    // The file object lives to the end of the function, so without close() the text could still be
    // in its buffer when the server opens the file.
    file.close();
    ServedPeer served = startServer(kServerIp, kPeerIp, [&](KestroProcess& server) {
        server.setGerman();
        server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), damaged);
    });
    QVERIFY2(served.ok(), qPrintable(served.error));
    // The sentence is in German, but the reason within it comes from the store and stays in
    // English.
    QVERIFY2(served.server->waitForErrorLine(
                 QStringLiteral("Kestro: Das Nutzungsprotokoll %1 ist nicht verwendbar: the file "
                                "is not a usage database or is damaged (file is not a database). "
                                "Der Server arbeitet ohne Protokoll weiter.")
                     .arg(damaged)),
             qPrintable(served.server->transcript()));
    // The answer "ready" shows that the server still serves calls after it has given up on the
    // record.
    served.peer->send(QStringLiteral("ping"), kServerIp);
    QVERIFY2(served.peer->expect(QStringLiteral("ready"), kServerIp),
             qPrintable(served.peer->lastError()));
    served.server->terminate();
    QVERIFY(served.server->waitForExit());
}

void UsageTest::serverRefusesAPlantedRecord_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("german");
    // The places are filled in by the test, because the temporary folder is not known until the
    // row runs.
    QTest::addColumn<QString>("why");  // %1: the record, %2: its folder
    QTest::newRow("record a link") << "record link" << false << "%1 is a symbolic link";
    QTest::newRow("-wal a link") << "wal link" << false << "%1-wal is a symbolic link";
    QTest::newRow("folder others may write")
        << "folder 0777" << false << "%2 is open to group or others (mode 0777)";
    // The only row in German, and here the reason is translated as well, unlike the database error
    // in the test before.
    QTest::newRow("folder of another user, German")
        << "folder nobody's" << true << QString::fromUtf8("%2 gehört einem anderen Benutzer");
}

// A record where another user can plant or swap files: the server would follow a link to
// create and write files there as its own user, or count what another user wrote into it.
void UsageTest::serverRefusesAPlantedRecord() {
    QFETCH(QString, setup);
    QFETCH(bool, german);
    QFETCH(QString, why);
    // chown to another user needs root, so other users skip this row and still run the rest.
    if (setup.endsWith(QStringLiteral("nobody's")) && ::geteuid() != 0)
        QSKIP("only root can give a folder to another user");
    // A new folder for each row, so links, modes and owners from one do not affect the next.
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString folder = base.filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkdir(folder));
    const QString record = folder + QStringLiteral("/usage.sqlite");
    // Where a planted link points: a file the server must neither create nor write.
    const QString target = base.filePath(QStringLiteral("target"));
    // The target does not exist, so the link dangles. A server that followed it when creating its
    // record would make the target, which is looked for at the end.
    if (setup == "record link") {
        QVERIFY(QFile::link(target, record));
    } else if (setup == "wal link") {
        // Here the record's own name is free and only the name of SQLite's write-ahead log is
        // taken. Checking the record alone would miss this link.
        QVERIFY(QFile::link(target, record + QStringLiteral("-wal")));
    } else if (setup == "folder 0777") {
        // Set with chmod because the umask would cut these bits from a mode given when the folder
        // is made.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    } else {
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    }
    // The same start as for a usable record: a refused record must not keep the server from coming
    // up.
    ServedPeer served = startServer(kServerIp, kPeerIp, [&](KestroProcess& server) {
        if (german)
            server.setGerman();
        server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), record);
    });
    QVERIFY2(served.ok(), qPrintable(served.error));
    const QString line =
        german ? QStringLiteral(
                     "Kestro: Das Nutzungsprotokoll %1 ist nicht verwendbar: %2. Der "
                     "Server arbeitet ohne Protokoll weiter.")
               : QStringLiteral(
                     "Kestro: The usage record %1 cannot be used: %2. The server goes "
                     "on without recording.");
    // The reason is completed first, since its %2 is the folder, while the %2 of the sentence
    // around it is the reason. The two-argument arg() then fills both places in one pass and does
    // not look into the inserted text.
    why.replace(QStringLiteral("%1"), record).replace(QStringLiteral("%2"), folder);
    QVERIFY2(served.server->waitForErrorLine(line.arg(record, why)),
             qPrintable(served.server->transcript()));
    // Shows that the server goes on answering calls without a record.
    served.peer->send(QStringLiteral("ping"), kServerIp);
    QVERIFY2(served.peer->expect(QStringLiteral("ready"), kServerIp),
             qPrintable(served.peer->lastError()));
    served.server->terminate();
    QVERIFY(served.server->waitForExit());
    // A refused record is not a failure of the server: it still ends with status 0 when told to
    // stop.
    QCOMPARE(served.server->exitCode(), 0);
    // With the record a link, SQLite could have made three files at the target: the database, its
    // -wal and its -shm. None may exist.
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("-wal")));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("-shm")));
    // In an unsuitable folder nothing may be created at all. The link rows are judged by their
    // target instead.
    if (setup.startsWith(QStringLiteral("folder")))
        QVERIFY(!QFileInfo::exists(record));
}

int main(int argc, char** argv) {
    // The fixture's days are UTC days, as the started binaries' (TZ=UTC).
    qputenv("TZ", "UTC");
    // Created after TZ is set and before the tests, as Qt needs an application object to load the
    // SQLite driver and to run child processes with their events.
    QCoreApplication app(argc, argv);
    UsageTest test;
    // Returns the number of failed tests, so the program ends with 0 only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "e2e_usage.moc"

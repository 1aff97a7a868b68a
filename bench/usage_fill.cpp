// Fills a usage record through the program's own store, for scripts/bench.sh: SESSIONS sessions,
// PER_DAY a day, the last one today, going back day by day, of a busy office: a few entries,
// some thirty requesting hosts and a few connections from outside Kestro, lengths of a minute
// to three hours, and a few failed dials.
//   bench_usage_fill FILE SESSIONS PER_DAY
// With "hosts" after them: SESSIONS sessions of this month, each from a host of its own (so that
// `kestro --usage --by host` prints a line per session), written in one transaction beside the
// store, which only makes the file: millions of rows one by one would take minutes.
//   bench_usage_fill FILE SESSIONS PER_DAY hosts
#include "usage/sqlite_usage_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>

namespace {

// SESSIONS sessions of one minute each, from the first of this month on, one host each.
bool fillWithHosts(const QString& path, long long sessions) {
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "fill");
        db.setDatabaseName(path);
        if (!db.open())
            return false;
        QSqlQuery query(db);
        const QDate today = QDate::currentDate();
        const qint64 first = QDate(today.year(), today.month(), 1).startOfDay().toMSecsSinceEpoch();
        const qint64 span = std::max<qint64>(QDateTime::currentMSecsSinceEpoch() - first, 1);
        QRandomGenerator random(20260315);
        ok = query.exec(QStringLiteral("BEGIN")) &&
             query.prepare(QStringLiteral(
                 "INSERT INTO sessions (entry, backend, requester, start_ms, end_ms, last_seen_ms,"
                 " bytes_sent, bytes_received, ending) VALUES (?, 'nm', ?, ?, ?, ?, ?, ?,"
                 " 'request')"));
        for (long long i = 0; ok && i < sessions; ++i) {
            const qint64 start = first + i * span / sessions;
            query.addBindValue(QStringLiteral("Office DSL"));
            query.addBindValue(QStringLiteral("10.%1.%2.%3")
                                   .arg((i >> 16) & 255)
                                   .arg((i >> 8) & 255)
                                   .arg(i & 255));
            query.addBindValue(start);
            query.addBindValue(start + 60'000);
            query.addBindValue(start + 60'000);
            query.addBindValue(qint64{random.bounded(50'000'000)});
            query.addBindValue(qint64{random.bounded(500'000'000)});
            ok = query.exec();
        }
        ok = ok && query.exec(QStringLiteral("COMMIT"));
        if (!ok)
            std::fprintf(stderr, "%s\n", qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return ok;
}

}  // namespace

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kestro;

// Sessions in office hours, `perDay` a day back from today, over four entries and some
// thirty hosts; false, with a message, when the store refuses one.
static bool fillOfficeHours(SqliteUsageStore& store, long long sessions, long long perDay,
                            const char* file) {
    const QStringList entries{QStringLiteral("Office DSL"), QStringLiteral("LTE Backup"),
                              QStringLiteral("Fiber Uplink"), QStringLiteral("Mobile Hotspot")};
    QRandomGenerator random(20260315);
    const qint64 dayMs = 86'400'000;
    const qint64 today = QDateTime(QDate::currentDate(), QTime(8, 0)).toMSecsSinceEpoch();
    for (long long i = 0; i < sessions; ++i) {
        const long long day = (sessions - 1 - i) / perDay;
        UsageSession s;
        // Office hours, eight to eighteen o'clock, in order through the day.
        s.startMs = today - day * dayMs + (i % perDay) * (10 * 3'600'000LL / perDay);
        const quint32 pick = random.bounded(100U);
        s.entry = entries.at(pick < 70 ? 0 : pick < 85 ? 1 : pick < 95 ? 2 : 3);
        s.backend = QStringLiteral("nm");
        s.requester = random.bounded(20U) == 0 ? QString()
                                               : QStringLiteral("127.20.%1.%2")
                                                     .arg(random.bounded(2U))
                                                     .arg(2 + random.bounded(30U));
        const qint64 online = 60'000 + random.bounded(3 * 3'600'000);
        s.lastSeenMs = s.startMs + online;
        s.endMs = s.lastSeenMs;
        if (random.bounded(50U) == 0) {
            s.ending = UsageEnding::Failed;
            s.failure = QStringLiteral("no carrier");
            s.endMs = s.lastSeenMs = s.startMs + 20'000;
        } else {
            s.ending = random.bounded(10U) == 0 ? UsageEnding::Idle : UsageEnding::Request;
            s.bytesSent = random.bounded(50'000'000U);
            s.bytesReceived = random.bounded(500'000'000U);
        }
        if (store.addSession(s) == 0) {
            std::fprintf(stderr, "%s: %s\n", file, qPrintable(store.lastError()));
            return false;
        }
    }
    return true;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool hosts = argc == 5 && std::strcmp(argv[4], "hosts") == 0;
    if (argc != 4 && !hosts) {
        std::fprintf(stderr, "usage: bench_usage_fill FILE SESSIONS PER_DAY [hosts]\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const long long sessions = std::atoll(argv[2]);
    const long long perDay = std::atoll(argv[3]);
    if (sessions < 1 || perDay < 1) {
        std::fprintf(stderr, "SESSIONS and PER_DAY must be positive\n");
        return 2;
    }
    QString error;
    const auto store = SqliteUsageStore::open(path, SqliteUsageStore::Access::ReadWrite, &error);
    if (!store) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(error));
        return 1;
    }
    if (hosts)
        return fillWithHosts(path, sessions) ? 0 : 1;
    return fillOfficeHours(*store, sessions, perDay, argv[1]) ? 0 : 1;
}

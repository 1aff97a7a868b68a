// Fills a usage record through the program's own store, for scripts/bench.sh: SESSIONS sessions,
// PER_DAY a day, the last one today, going back day by day, of a busy office: a few entries,
// some thirty requesting hosts and a few connections from outside Kestro, lengths of a minute
// to three hours, and a few failed dials.
//   bench_usage_fill FILE SESSIONS PER_DAY
#include "usage/sqlite_usage_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>

#include <cstdio>
#include <cstdlib>

using namespace kestro;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_usage_fill FILE SESSIONS PER_DAY\n");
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
        if (store->addSession(s) == 0) {
            std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(store->lastError()));
            return 1;
        }
    }
    return 0;
}

#include "usage/sqlite_usage_store.h"

#include "core/catalogue.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace {

constexpr qint64 kQuarterHourMs = qint64{15} * 60 * 1000;

// The steps from one schema version to the next: kMigrationSteps[v - 1] makes version v of
// version v - 1 (version 0: the empty file). Each step runs in one transaction and ends with
// the new user_version. The statements stay as they were released: files of every version
// exist on disk.
//
// Size: a row holds integers (SQLite stores each in 0 to 8 bytes, as small as its value allows)
// and short texts; the entry and the requester are the only names repeated per row.
const char* const kVersion1[] = {
    "CREATE TABLE sessions ("
    " id INTEGER PRIMARY KEY,"
    " entry TEXT NOT NULL,"
    " requester TEXT NOT NULL DEFAULT '',"  // empty: brought up outside Kestro
    " start_ms INTEGER NOT NULL,"           // UTC milliseconds since the epoch
    " end_ms INTEGER NOT NULL DEFAULT 0,"   // 0 while open
    " bytes_sent INTEGER NOT NULL DEFAULT 0,"
    " bytes_received INTEGER NOT NULL DEFAULT 0,"
    " ending TEXT NOT NULL DEFAULT '')",  // usageEndingCode; empty while open
};
// Version 2: the backend, the time the counters were read last (so that a session left open
// by a crash ends there), the reason of a failed dial, and the indexes of the queries: by start
// (every query asks for a period: a month of a busy office is some 3,000 rows, an entry's month
// is filtered from them), and the open sessions (a handful, for the server's start). No index
// by entry: it would repeat every entry name and add a third to the file for no query that
// needs it. Sessions of version 1 were last seen when they ended, or, still open, when they
// started.
const char* const kVersion2[] = {
    "ALTER TABLE sessions ADD COLUMN backend TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN last_seen_ms INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN failure TEXT NOT NULL DEFAULT ''",
    "UPDATE sessions SET last_seen_ms = CASE WHEN end_ms > 0 THEN end_ms ELSE start_ms END",
    "CREATE INDEX sessions_by_start ON sessions (start_ms)",
    "CREATE INDEX sessions_open ON sessions (id) WHERE end_ms = 0",
};

struct MigrationStep {
    const char* const* statements;
    size_t count;
};
constexpr MigrationStep kMigrationSteps[] = {
    {kVersion1, std::size(kVersion1)},
    {kVersion2, std::size(kVersion2)},
};
static_assert(std::size(kMigrationSteps) == kUsageSchemaVersion);

// SQLite's primary result codes that call for words of their own.
enum SqliteCode {
    kSqlitePerm = 3,
    kSqliteBusy = 5,
    kSqliteLocked = 6,
    kSqliteNoMem = 7,
    kSqliteReadOnly = 8,
    kSqliteIoErr = 10,
    kSqliteCorrupt = 11,
    kSqliteFull = 13,
    kSqliteCantOpen = 14,
    kSqliteNotADb = 26,
};

// A plain description of what went wrong, with the driver's own words behind it.
QString describe(const QSqlError& error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    const QString detail = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    QString plain;
    if (ok) {
        switch (code) {
            case kSqliteBusy:
            case kSqliteLocked:
                plain = QStringLiteral("the database is locked by another program");
                break;
            case kSqliteCorrupt:
            case kSqliteNotADb:
                plain = QStringLiteral("the file is not a usage database or is damaged");
                break;
            case kSqliteFull:
                plain = QStringLiteral("the disk is full");
                break;
            case kSqliteReadOnly:
            case kSqlitePerm:
                plain = QStringLiteral("the file may not be written");
                break;
            case kSqliteCantOpen:
                plain = QStringLiteral("the file cannot be opened");
                break;
            case kSqliteIoErr:
                plain = QStringLiteral("the disk cannot be read or written");
                break;
            case kSqliteNoMem:
                plain = QStringLiteral("out of memory");
                break;
            default:
                break;
        }
    }
    if (plain.isEmpty())
        return detail.isEmpty() ? QStringLiteral("unknown database error") : detail;
    return detail.isEmpty() ? plain : plain + QStringLiteral(" (") + detail + QLatin1Char(')');
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Creates the missing folders of `dir`, each with mode 0700 (the folders of private state).
bool makePrivatePath(const QString& dir, QString* error) {
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    QString path;
    for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            *error =
                QStringLiteral("the folder %1 cannot be created: %2").arg(path, errnoText(errno));
            return false;
        }
    }
    if (!QFileInfo(clean).isDir()) {
        *error = QStringLiteral("%1 is not a folder").arg(clean);
        return false;
    }
    return true;
}

// Creates `path` empty with mode 0600 unless something is there (a link there is left as it
// is, for the check to refuse): SQLite makes an empty file a database, and gives its journal
// files the mode of the database.
bool makePrivateFile(const QString& path, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST)
        return true;
    *error = QStringLiteral("the file cannot be created: %1").arg(errnoText(errno));
    return false;
}

// A session whose counts can be summed: no negative byte count. SQLite stores whatever it is
// given, so a damaged or planted file may hold one, and it would take bytes off every sum it
// joins. (Anything else SQLite makes a number of, and a sum of them stops at the top.)
constexpr char kReadableRow[] = "(bytes_sent >= 0 AND bytes_received >= 0)";

// SQLite's SUM fails on an integer overflow rather than saturate. A sum of counts that are not
// negative is therefore taken as two sums, of their high and of their low 32 bits, which
// cannot overflow below 2^31 rows, and joined here: `high` * 2^32 + `low`, stopping at
// kLargestUsageCount.
QString splitSum(const QString& value) {
    return QStringLiteral("SUM((%1) >> 32), SUM((%1) & 4294967295)").arg(value);
}

quint64 joinSum(const QVariant& high, const QVariant& low) {
    __extension__ using Wide = unsigned __int128;
    const Wide sum = (Wide{static_cast<quint64>(std::max<qint64>(high.toLongLong(), 0))} << 32) +
                     static_cast<quint64>(std::max<qint64>(low.toLongLong(), 0));
    return sum > kLargestUsageCount ? kLargestUsageCount : static_cast<quint64>(sum);
}

// A path problem in English, for callers without a catalogue of their own.
QString describe(const SqliteUsageStore::PathProblem& problem) {
    return pathFlawText(loadMessages(true), problem.path, problem.kind, problem.verdict);
}

QAtomicInteger<quint64> connectionCounter;

// A text column's value: Qt SQL binds a null QString as NULL, and the columns hold '' instead.
QString textValue(const QString& text) {
    return text.isNull() ? QString(QLatin1String("")) : text;
}

}  // namespace

QString usageDatabasePath(const QString& setting) {
    if (setting == QLatin1String("none"))
        return {};
    if (!setting.isEmpty())
        return setting;
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/kestro/usage.sqlite");
}

QStringList usageSchemaStatements(int version) {
    QStringList statements;
    if (version < 1 || version > kUsageSchemaVersion)
        return statements;
    for (int v = 1; v <= version; ++v) {
        const MigrationStep& step = kMigrationSteps[v - 1];
        for (size_t i = 0; i < step.count; ++i)
            statements << QString::fromLatin1(step.statements[i]);
    }
    statements << QStringLiteral("PRAGMA user_version = %1").arg(version);
    return statements;
}

SqliteUsageStore::SqliteUsageStore(QString connectionName, Access access)
    : connectionName_(std::move(connectionName)), access_(access) {}

SqliteUsageStore::~SqliteUsageStore() {
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

std::optional<SqliteUsageStore::PathProblem> SqliteUsageStore::checkPaths(const QString& path,
                                                                          Access access) {
    const bool writer = access == Access::ReadWrite;
    if (writer) {
        const QString folder = QFileInfo(path).absolutePath();
        const PathVerdict verdict = judgeFolder(folder, TrustRule{PathKind::Folder, 022, true});
        if (!verdict.trusted())
            return PathProblem{folder, PathKind::Folder, verdict};
    }
    const TrustRule fileRule{PathKind::File, mode_t(writer ? 022 : 0), writer};
    for (const QString& file :
         {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
        const PathVerdict verdict = judgePath(file, fileRule);
        if (!verdict.trusted() && verdict.flaw != PathFlaw::Missing)
            return PathProblem{file, PathKind::File, verdict};
    }
    return std::nullopt;
}

std::unique_ptr<SqliteUsageStore> SqliteUsageStore::open(const QString& path, Access access,
                                                         QString* error,
                                                         std::optional<PathProblem>* problem) {
    QString why;
    const auto fail = [&](const QString& description) {
        if (error)
            *error = description;
        return nullptr;
    };
    const auto check = [&]() {
        std::optional<PathProblem> found = checkPaths(path, access);
        if (found)
            why = describe(*found);
        if (problem)
            *problem = found;
        return !found;
    };
    const bool writer = access == Access::ReadWrite;
    if (writer) {
        // The folder is checked before a file is made in it, the file once it is there.
        if (!makePrivatePath(QFileInfo(path).absolutePath(), &why) || !check() ||
            !makePrivateFile(path, &why) || !check()) {
            return fail(why);
        }
    } else if (!QFileInfo::exists(path)) {
        return fail(QStringLiteral("the file does not exist"));
    } else if (!check()) {
        return fail(why);
    }

    const QString name =
        QStringLiteral("kestro-usage-%1").arg(connectionCounter.fetchAndAddRelaxed(1));
    // From here the store owns the connection: every return path removes it.
    std::unique_ptr<SqliteUsageStore> store(new SqliteUsageStore(name, access));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        if (!db.isValid())
            return fail(QStringLiteral("Qt's SQLite driver is not installed (libqt6sql6-sqlite)"));
        db.setDatabaseName(path);
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kUsageBusyTimeoutMs);
        if (!writer)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        db.setConnectOptions(options);
        if (!db.open())
            return fail(describe(db.lastError()));
    }
    // The first read shows whether the file is a database at all.
    {
        QSqlQuery query(QSqlDatabase::database(name, false));
        if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next())
            return fail(describe(query.lastError()));
        store->schemaVersion_ = query.value(0).toInt();
    }
    if (store->schemaVersion_ > kUsageSchemaVersion || store->schemaVersion_ < 0) {
        return fail(QStringLiteral("the file has the layout version %1, this program knows only "
                                   "up to %2; a newer Kestro wrote it")
                        .arg(store->schemaVersion_)
                        .arg(kUsageSchemaVersion));
    }
    if (writer) {
        if (!store->prepareWriter() || !store->migrate())
            return fail(store->lastError_);
    } else if (store->schemaVersion_ < 1) {
        return fail(QStringLiteral("the file holds no usage record yet"));
    }
    return store;
}

// WAL: a reader (`kestro --usage`) never waits for the server, nor the server for a reader;
// NORMAL: a commit survives a crash of the program, and a power cut loses at most the last
// commits, never the file.
bool SqliteUsageStore::prepareWriter() {
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    if (!query.exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !query.next()) {
        lastError_ = describe(query.lastError());
        return false;
    }
    if (query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        lastError_ = QStringLiteral("the database cannot use write-ahead logging (journal mode %1)")
                         .arg(query.value(0).toString());
        return false;
    }
    query.finish();
    if (!query.exec(QStringLiteral("PRAGMA synchronous = NORMAL"))) {
        lastError_ = describe(query.lastError());
        return false;
    }
    return true;
}

bool SqliteUsageStore::migrate() {
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    while (schemaVersion_ < kUsageSchemaVersion) {
        const int next = schemaVersion_ + 1;
        if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            lastError_ = describe(query.lastError());
            return false;
        }
        // Another writer may have migrated the file meanwhile: read the version inside the lock.
        if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
            lastError_ = describe(query.lastError());
            query.exec(QStringLiteral("ROLLBACK"));
            return false;
        }
        const int current = query.value(0).toInt();
        query.finish();
        if (current != schemaVersion_) {
            query.exec(QStringLiteral("ROLLBACK"));
            schemaVersion_ = current;
            if (current > kUsageSchemaVersion) {
                lastError_ = QStringLiteral("another program made the file a newer version");
                return false;
            }
            continue;
        }
        const MigrationStep& step = kMigrationSteps[next - 1];
        bool ok = true;
        for (size_t i = 0; ok && i < step.count; ++i)
            ok = query.exec(QString::fromLatin1(step.statements[i]));
        ok = ok && query.exec(QStringLiteral("PRAGMA user_version = %1").arg(next));
        ok = ok && query.exec(QStringLiteral("COMMIT"));
        if (!ok) {
            lastError_ = describe(query.lastError());
            query.exec(QStringLiteral("ROLLBACK"));
            return false;
        }
        schemaVersion_ = next;
    }
    return true;
}

bool SqliteUsageStore::writable() {
    if (access_ == Access::ReadWrite)
        return true;
    lastError_ = QStringLiteral("the usage record is open for reading only");
    return false;
}

qint64 SqliteUsageStore::addSession(const UsageSession& session) {
    if (!writable())
        return 0;
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    query.prepare(QStringLiteral(
        "INSERT INTO sessions (entry, backend, requester, start_ms, end_ms, last_seen_ms,"
        " bytes_sent, bytes_received, ending, failure) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    query.addBindValue(textValue(session.entry));
    query.addBindValue(textValue(session.backend));
    query.addBindValue(textValue(session.requester));
    query.addBindValue(session.startMs);
    query.addBindValue(session.endMs);
    query.addBindValue(session.lastSeenMs);
    // SQLite's integers are signed 64 bits; counters never come near 2^63 bytes.
    query.addBindValue(static_cast<qint64>(session.bytesSent));
    query.addBindValue(static_cast<qint64>(session.bytesReceived));
    query.addBindValue(textValue(usageEndingCode(session.ending)));
    query.addBindValue(textValue(session.failure));
    if (!query.exec()) {
        lastError_ = describe(query.lastError());
        return 0;
    }
    return query.lastInsertId().toLongLong();
}

bool SqliteUsageStore::updateSessions(const std::vector<UsageSession>& sessions) {
    if (!writable())
        return false;
    if (sessions.empty())
        return true;
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        lastError_ = describe(query.lastError());
        return false;
    }
    bool ok = query.prepare(QStringLiteral(
        "UPDATE sessions SET bytes_sent = ?, bytes_received = ?, last_seen_ms = ?, end_ms = ?,"
        " ending = ?, failure = ? WHERE id = ?"));
    for (const UsageSession& session : sessions) {
        if (!ok)
            break;
        query.addBindValue(static_cast<qint64>(session.bytesSent));
        query.addBindValue(static_cast<qint64>(session.bytesReceived));
        query.addBindValue(session.lastSeenMs);
        query.addBindValue(session.endMs);
        query.addBindValue(textValue(usageEndingCode(session.ending)));
        query.addBindValue(textValue(session.failure));
        query.addBindValue(session.id);
        ok = query.exec();
    }
    ok = ok && query.exec(QStringLiteral("COMMIT"));
    if (!ok) {
        lastError_ = describe(query.lastError());
        query.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

std::optional<int> SqliteUsageStore::closeOpenSessions(UsageEnding ending) {
    if (!writable())
        return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    query.prepare(QStringLiteral(
        "UPDATE sessions SET end_ms = MAX(last_seen_ms, start_ms), ending = ? WHERE end_ms = 0"));
    query.addBindValue(textValue(usageEndingCode(ending)));
    if (!query.exec()) {
        lastError_ = describe(query.lastError());
        return std::nullopt;
    }
    return query.numRowsAffected();
}

std::optional<quint64> SqliteUsageStore::entryVolume(const QString& entry, qint64 fromMs,
                                                     qint64 toMs) {
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    query.prepare(QStringLiteral("SELECT %1, %2 FROM sessions"
                                 " WHERE entry = ? AND start_ms >= ? AND start_ms < ? AND %3")
                      .arg(splitSum(QStringLiteral("bytes_sent")),
                           splitSum(QStringLiteral("bytes_received")),
                           QString::fromLatin1(kReadableRow)));
    query.addBindValue(textValue(entry));
    query.addBindValue(fromMs);
    query.addBindValue(toMs);
    if (!query.exec() || !query.next()) {
        lastError_ = describe(query.lastError());
        return std::nullopt;
    }
    return addCapped(joinSum(query.value(0), query.value(1)),
                     joinSum(query.value(2), query.value(3)));
}

QString SqliteUsageStore::lastSeenColumn() const {
    // Version 1 has no such time: an open session of it was last seen at its start.
    return schemaVersion_ >= 2 ? QStringLiteral("last_seen_ms") : QStringLiteral("start_ms");
}

std::optional<UsageSummary> SqliteUsageStore::summarize(qint64 fromMs, qint64 toMs,
                                                        UsageGrouping by) {
    // By day, SQLite groups by quarter hours of UTC and the local days are put together here:
    // every zone's offset is a whole number of quarter hours, so no quarter hour straddles a
    // local midnight, and the zone is looked up once a day instead of once a row (SQLite's
    // 'localtime' per row made ten years by day several times slower).
    QString key;
    switch (by) {
        case UsageGrouping::Entry:
            key = QStringLiteral("entry");
            break;
        case UsageGrouping::Host:
            key = QStringLiteral("requester");
            break;
        case UsageGrouping::Day:
            key = QStringLiteral("start_ms / %1").arg(kQuarterHourMs);
            break;
    }
    // An open session counts up to the time its counters were read last. A clock set back never
    // makes the time negative. The unreadable sessions are counted apart: left out by the WHERE
    // of the sums, they cost SQLite nothing there (a condition on each value of a sum made it
    // three times slower).
    const QString readable = QString::fromLatin1(kReadableRow);
    UsageSummary summary;
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM sessions"
                                 " WHERE start_ms >= ? AND start_ms < ? AND NOT %1")
                      .arg(readable));
    query.addBindValue(fromMs);
    query.addBindValue(toMs);
    if (!query.exec() || !query.next()) {
        lastError_ = describe(query.lastError());
        return std::nullopt;
    }
    summary.unreadable = query.value(0).toLongLong();
    query.finish();
    query.prepare(
        QStringLiteral("SELECT %1 AS k, COUNT(*), %2, %3, %4"
                       " FROM sessions WHERE start_ms >= ? AND start_ms < ? AND %5"
                       " GROUP BY k ORDER BY k")
            .arg(key,
                 splitSum(QStringLiteral(
                              "MAX(0, CASE WHEN end_ms > 0 THEN end_ms ELSE %1 END - start_ms)")
                              .arg(lastSeenColumn())),
                 splitSum(QStringLiteral("bytes_sent")), splitSum(QStringLiteral("bytes_received")),
                 readable));
    query.addBindValue(fromMs);
    query.addBindValue(toMs);
    if (!query.exec()) {
        lastError_ = describe(query.lastError());
        return std::nullopt;
    }
    std::vector<UsageGroup>& groups = summary.groups;
    // By day: the local day of the latest group, as [dayStartMs, dayEndMs) in UTC.
    qint64 dayStartMs = 0;
    qint64 dayEndMs = 0;
    while (query.next()) {
        UsageGroup group;
        group.sessions = query.value(1).toLongLong();
        group.onlineMs = static_cast<qint64>(joinSum(query.value(2), query.value(3)));
        group.bytesSent = joinSum(query.value(4), query.value(5));
        group.bytesReceived = joinSum(query.value(6), query.value(7));
        if (by != UsageGrouping::Day) {
            group.key = query.value(0).toString();
            groups.push_back(group);
            continue;
        }
        const qint64 startMs = query.value(0).toLongLong() * kQuarterHourMs;
        if (groups.empty() || startMs < dayStartMs || startMs >= dayEndMs) {
            const QDate day = QDateTime::fromMSecsSinceEpoch(startMs).date();
            dayStartMs = day.startOfDay().toMSecsSinceEpoch();
            dayEndMs = day.addDays(1).startOfDay().toMSecsSinceEpoch();
            group.key = day.toString(Qt::ISODate);
            groups.push_back(group);
            continue;
        }
        UsageGroup& today = groups.back();
        today.sessions += group.sessions;
        today.onlineMs = addCapped(today.onlineMs, group.onlineMs);
        today.bytesSent = addCapped(today.bytesSent, group.bytesSent);
        today.bytesReceived = addCapped(today.bytesReceived, group.bytesReceived);
    }
    if (query.lastError().isValid()) {
        lastError_ = describe(query.lastError());
        return std::nullopt;
    }
    return summary;
}

}  // namespace kestro

#pragma once

#include "platform/path_trust.h"
#include "usage/usage_store.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kestro {

// Where the usage record lives: `setting` (the value of KESTRO_USAGE_DB) when it is not empty,
// else $XDG_STATE_HOME/kestro/usage.sqlite, XDG_STATE_HOME defaulting to $HOME/.local/state (a
// relative XDG_STATE_HOME is ignored, as the XDG base directories say). Empty when `setting` is
// "none": the record is off.
QString usageDatabasePath(const QString& setting);

// The usage record in an SQLite file, through Qt SQL's SQLite driver. Each instance has a
// connection of its own and is used on the thread that opened it.
//
// The file has a schema version (PRAGMA user_version); a writer brings an older file up to
// kUsageSchemaVersion step by step, one transaction per step. Every call waits at most
// kUsageBusyTimeoutMs for a lock that another connection holds, then fails; nothing throws.
class SqliteUsageStore : public UsageStore {
  public:
    enum class Access {
        ReadWrite,  // the server: creates directory and file, migrates, writes (WAL mode)
        ReadOnly,   // `kestro --usage`: never creates, migrates or writes anything
    };

    // A path of the record that may not be used, and what is wrong with it.
    struct PathProblem {
        QString path;  // the record's folder, the file, or its "-wal" or "-shm" companion
        PathKind kind = PathKind::File;
        PathVerdict verdict;
    };

    // Checks the paths of the record at `path` before SQLite opens them, since SQLite follows
    // links and opens whatever is there (a FIFO blocks it). For both: the file and its "-wal"
    // and "-shm" companions, where present, are regular files and no symbolic links. For
    // ReadWrite also: the folder (as it is reached: a link to it is judged by the folder it
    // names) and the file belong to the effective user, and neither group nor others may write
    // them; a record that another user can write or replace could claim any usage, and the
    // server would create or write files wherever a planted link points. ReadOnly reads what
    // another user wrote (root reading the service user's record), so it does not ask whose
    // the files are. A missing file is no problem here.
    static std::optional<PathProblem> checkPaths(const QString& path, Access access);

    // Opens the record at `path`. ReadWrite creates a missing directory (mode 0700) and file
    // (mode 0600). nullptr, with `error` set to a plain description, when the file cannot be
    // used: missing (ReadOnly), refused by checkPaths() (then `problem`, when given, tells
    // which path and why), not a database or damaged, locked, on a full disk, or of a newer
    // schema version than this program knows.
    static std::unique_ptr<SqliteUsageStore> open(const QString& path, Access access,
                                                  QString* error,
                                                  std::optional<PathProblem>* problem = nullptr);
    ~SqliteUsageStore() override;
    SqliteUsageStore(const SqliteUsageStore&) = delete;
    SqliteUsageStore& operator=(const SqliteUsageStore&) = delete;

    qint64 addSession(const UsageSession& session) override;
    bool updateSessions(const std::vector<UsageSession>& sessions) override;
    std::optional<int> closeOpenSessions(UsageEnding ending) override;
    std::optional<quint64> entryVolume(const QString& entry, qint64 fromMs, qint64 toMs) override;
    std::optional<UsageSummary> summarize(qint64 fromMs, qint64 toMs, UsageGrouping by) override;
    QString lastError() const override { return lastError_; }

    // The schema version of the open file (after a writer's migration: the current one).
    int schemaVersion() const { return schemaVersion_; }

  private:
    SqliteUsageStore(QString connectionName, Access access);
    bool prepareWriter();
    bool migrate();
    bool writable();
    // The column of the time the counters were read last.
    QString lastSeenColumn() const;

    QString connectionName_;
    Access access_;
    int schemaVersion_ = 0;
    QString lastError_;
};

// The schema version this program writes.
constexpr int kUsageSchemaVersion = 2;
// How long a call waits for a lock held by another connection: short, so that a locked record
// never holds the server's event loop up noticeably.
constexpr int kUsageBusyTimeoutMs = 100;

// The statements that create the schema of `version` (1..kUsageSchemaVersion) from an empty
// file, as that version's program did; a test builds files of older versions with them. Empty
// for an unknown version.
QStringList usageSchemaStatements(int version);

}  // namespace kestro

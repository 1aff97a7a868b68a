#pragma once

#include "core/catalogue.h"
#include "usage/volume_limits.h"

#include <QChar>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>

namespace kestro {

// How `kestro --usage ...` ended: its exit status (0, or 1 when the arguments or the record
// cannot be used), and whole lines for standard error.
struct UsageCommandResult {
    int status = 0;
    QString err;
};

// Takes the command's standard output, in pieces, in order. The command writes only once it
// knows that it succeeds: with status 1 it writes nothing.
using UsageOutput = std::function<void(QStringView text)>;

// What the command reads besides its arguments.
struct UsageCommandContext {
    QDateTime now;         // local time: the current month and day
    QString databasePath;  // KESTRO_USAGE_DB's file; empty: the record is off
    VolumeLimits limits;   // KESTRO_LIMITS
};

// Answers `kestro --usage [--month YYYY-MM | --days N] [--by entry|host|day] [--json]`
// (`arguments` starts with "--usage"). Periods are local days: --month is that month, --days N
// the last N days up to today (1..kUsageLongestDays), by default the current month; a session
// counts in the period in which it started. Reads the record read-only: never creates, migrates
// or writes it, and works beside a running server. The table is in the language of `msg`;
// --json writes one object of the schema in docs/usage-json.md. Its memory grows with the lines
// it prints (about 100 bytes a group), not with the sessions of the record: SQLite sums them up,
// and the output is made line by line as `out` takes it.
UsageCommandResult answerUsageCommand(const QStringList& arguments, const Catalogue& msg,
                                      const UsageCommandContext& context, const UsageOutput& out);

constexpr int kUsageLongestDays = 3660;

// Time online in whole seconds: "h:mm:ss" below a day, "Nd hh:mm:ss" from a day on.
QString formatOnlineTime(qint64 ms);

}  // namespace kestro

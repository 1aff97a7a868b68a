/*
 * Answers `kestro --usage`: the arguments become a range of local days and a grouping, the record
 * is opened read-only, and its sums are printed as a table or as one JSON object.
 * answerUsageCommand() drives this in a fixed order: it parses, opens, queries the groups and then
 * the limits, and only afterwards creates the OutputPieces that both writers share. That order
 * keeps standard output empty on failure, since a query that fails returns before the first piece
 * exists. Limits are measured over the current limit month, whatever period was asked for.
 */
#include "usage/usage_command.h"

#include "core/byte_size.h"

#include "platform/console_text.h"
#include "usage/sqlite_usage_store.h"
#include "usage/volume_limits.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace kestro {

namespace {

// The period and grouping that the arguments ask for. Days are local: [first, end).
struct UsageRequest {
    QDate first;
    // Exclusive, so that neighbouring periods share a boundary without overlapping. The table's
    // title shows the day before it, while the JSON member "to" gives this day itself.
    QDate end;
    UsageGrouping by = UsageGrouping::Entry;
    bool json = false;
};

// The first day of the month "YYYY-MM" (1970 or later).
std::optional<QDate> parseMonth(const QString& value) {
    static const QRegularExpression month(QStringLiteral("^([0-9]{4})-([0-9]{2})$"));
    const QRegularExpressionMatch match = month.match(value);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern only guarantees digits. A month such as "2026-13" or "2026-00" passes it and
    // makes an invalid QDate here, which the next check turns away.
    const QDate first(match.captured(1).toInt(), match.captured(2).toInt(), 1);
    if (!first.isValid() || first.year() < 1970)
        return std::nullopt;
    return first;
}

// A number of days, 1..kUsageLongestDays, in plain digits.
std::optional<int> parseDays(const QString& value) {
    // Four digits at most keep toInt() far from overflow; signs and blanks do not match. The real
    // bounds are checked below.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,4}$"));
    // Text that does not match becomes 0, which the range check rejects, so one test covers both
    // malformed and out-of-range values.
    const int days = digits.match(value).hasMatch() ? value.toInt() : 0;
    if (days < 1 || days > kUsageLongestDays)
        return std::nullopt;
    return days;
}

// The comparison is exact, including case. groupingCode() is the reverse mapping, so a new
// grouping needs its word in both.
std::optional<UsageGrouping> parseGrouping(const QString& value) {
    if (value == QLatin1String("entry"))
        return UsageGrouping::Entry;
    if (value == QLatin1String("host"))
        return UsageGrouping::Host;
    if (value == QLatin1String("day"))
        return UsageGrouping::Day;
    return std::nullopt;
}

// Each option at most once, --month or --days but not both; nullopt for anything else.
std::optional<UsageRequest> parseArguments(const QStringList& arguments, QDate today) {
    UsageRequest request;
    // The default period, replaced when --month or --days is given: on 2026-03-15 it runs from
    // 2026-03-01 to 2026-04-01, the end excluded.
    request.first = QDate(today.year(), today.month(), 1);
    request.end = request.first.addMonths(1);
    bool period = false;
    bool grouping = false;
    // Starts at 1 because element 0 is "--usage" itself.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& option = arguments.at(i);
        // A repeated --json fails this test and is then handled like an option with a value. It
        // matches none of those, so it ends in nullopt whether or not another argument follows.
        if (option == QLatin1String("--json") && !request.json) {
            request.json = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            return std::nullopt;
        // Steps over the value as well, so that the loop's own increment lands on the next option.
        const QString& value = arguments.at(++i);
        // --month and --days share the `period` flag. Whichever comes second, or a repeat of the
        // same one, falls through to the last branch and is refused.
        if (option == QLatin1String("--month") && !period) {
            const std::optional<QDate> first = parseMonth(value);
            if (!first)
                return std::nullopt;
            request.first = *first;
            request.end = first->addMonths(1);
            period = true;
        } else if (option == QLatin1String("--days") && !period) {
            const std::optional<int> days = parseDays(value);
            if (!days)
                return std::nullopt;
            // Today counts as one of the days. With --days 7 on 2026-03-15, end is 2026-03-16 and
            // first is 2026-03-09, which makes the seven days 9 to 15.
            request.end = today.addDays(1);
            request.first = request.end.addDays(-*days);
            period = true;
        } else if (option == QLatin1String("--by") && !grouping) {
            const std::optional<UsageGrouping> by = parseGrouping(value);
            if (!by)
                return std::nullopt;
            request.by = *by;
            grouping = true;
        } else {
            return std::nullopt;
        }
    }
    return request;
}

// The start of a local day, in UTC milliseconds (a day without a midnight begins at the first
// time it has).
qint64 localMidnightMs(QDate day) {
    // Each boundary is computed from its date rather than by adding 24 hours, because a local day
    // has 23 or 25 hours when the clocks change.
    return QDateTime(day, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

// ISO 8601 with the local offset, e.g. "2026-03-01T00:00:00+01:00".
QString isoWithOffset(QDate day) {
    const QDateTime local(day, QTime(0, 0), Qt::LocalTime);
    const int offset = local.offsetFromUtc();
    // The offset is in seconds and negative west of UTC. The sign is written separately, so the
    // split works on the absolute value: -12600 gives 210 minutes and the text "-03:30".
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString isoDay(QDate day) {
    return day.toString(QStringLiteral("yyyy-MM-dd"));
}

QString groupingCode(UsageGrouping by) {
    switch (by) {
        case UsageGrouping::Host:
            return QStringLiteral("host");
        case UsageGrouping::Day:
            return QStringLiteral("day");
        // Leaves the switch for the return below it. There is no default label, so a compiler can
        // warn when a new grouping is not handled here.
        case UsageGrouping::Entry:
            break;
    }
    return QStringLiteral("entry");
}

// One limit and how much of it the current limit month has used.
struct LimitUse {
    QString entry;
    quint64 limit = 0;
    quint64 used = 0;
    QDate monthStart;
};

double percentOf(quint64 used, quint64 limit) {
    // Scaling by 1000 and dividing by 10 after rounding leaves one decimal: 1234 of 10000 gives
    // 123.4, rounded to 123, hence 12.3. The result may exceed 100. The limit is the divisor and
    // must not be 0.
    return std::round(static_cast<double>(used) * 1000.0 / static_cast<double>(limit)) / 10.0;
}

QString decimalText(double value, QChar point) {
    // QString::number() writes '.' in any locale, so the replacement finds exactly the decimal
    // point.
    QString text = QString::number(value, 'f', 1);
    text.replace(QLatin1Char('.'), point);
    return text;
}

// Adds up the groups already in memory, so the total matches the lines printed above it and needs
// no further query. The key of the result stays unset; the writers supply their own label or leave
// it out.
UsageGroup totalOf(const std::vector<UsageGroup>& groups) {
    UsageGroup total;
    for (const UsageGroup& g : groups) {
        total.sessions += g.sessions;
        total.onlineMs = addCapped(total.onlineMs, g.onlineMs);
        total.bytesSent = addCapped(total.bytesSent, g.bytesSent);
        total.bytesReceived = addCapped(total.bytesReceived, g.bytesReceived);
    }
    return total;
}

// Gathers the command's standard output and hands it on in pieces of some 64 Ki characters, so
// that a report of millions of lines is never held as one text.
class OutputPieces {
  public:
    explicit OutputPieces(const UsageOutput& out) : out_(out) { text_.reserve(kPieceChars); }
    // Hands on what is left below the piece size. The object must therefore be destroyed before
    // the command's result is returned, or the end of the report would arrive late.
    ~OutputPieces() { flush(); }
    OutputPieces(const OutputPieces&) = delete;
    OutputPieces& operator=(const OutputPieces&) = delete;

    OutputPieces& operator<<(QStringView text) {
        // The size is checked after appending, so a piece can be longer than kPieceChars by part
        // of the last text, and a single appended text is never split between two pieces.
        text_ += text;
        if (text_.size() >= kPieceChars)
            flush();
        return *this;
    }
    OutputPieces& operator<<(QChar c) { return *this << QStringView(&c, 1); }
    // `count` spaces.
    OutputPieces& pad(qsizetype count) {
        // `count` must not be negative, as that would cut off text already gathered. The table
        // ensures this by measuring each row before it prints it.
        text_.resize(text_.size() + count, QLatin1Char(' '));
        if (text_.size() >= kPieceChars)
            flush();
        return *this;
    }

  private:
    void flush() {
        if (text_.isEmpty())
            return;
        // The receiver gets a view of text_, which the next piece overwrites. It must use or copy
        // the characters before it returns.
        out_(text_);
        text_.resize(0);  // keeps the capacity for the next piece
    }

    static constexpr qsizetype kPieceChars = qsizetype{64} * 1024;
    // Only a reference: the function passed in must outlive this object, whose destructor may
    // still call it.
    const UsageOutput& out_;
    QString text_;
};

// `text` as a JSON string: quotes, backslashes and control characters escaped (RFC 8259).
QString jsonString(QStringView text) {
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('"');
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
            case u'"':
                quoted += QStringLiteral("\\\"");
                break;
            case u'\\':
                quoted += QStringLiteral("\\\\");
                break;
            case u'\n':
                quoted += QStringLiteral("\\n");
                break;
            case u'\r':
                quoted += QStringLiteral("\\r");
                break;
            case u'\t':
                quoted += QStringLiteral("\\t");
                break;
            default:
                if (u < 0x20)
                    quoted +=
                        QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
                else
                    quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    return quoted;
}

// The members of a group's or the total's object, in the order of their names.
QString jsonTotals(const UsageGroup& g, const QString& key = QString()) {
    QString members = QStringLiteral("\"bytes_received\":") + QString::number(g.bytesReceived) +
                      QStringLiteral(",\"bytes_sent\":") + QString::number(g.bytesSent);
    // Tests for null, not for empty: the total passes no key and gets no such member, while a key
    // that is empty but not null is still written as "".
    if (!key.isNull())
        members += QStringLiteral(",\"key\":") + jsonString(key);
    // Whole seconds, with the rest cut off: 1999 ms is written as 1.
    return members + QStringLiteral(",\"online_seconds\":") + QString::number(g.onlineMs / 1000) +
           QStringLiteral(",\"sessions\":") + QString::number(g.sessions);
}

// The object of docs/usage-json.md on one line, its members in the order of their names.
void writeJson(OutputPieces& out, const UsageRequest& request,
               const std::vector<UsageGroup>& groups, const std::vector<LimitUse>& limits) {
    out << QStringLiteral("{\"by\":") << jsonString(groupingCode(request.by))
        << QStringLiteral(",\"from\":") << jsonString(isoWithOffset(request.first))
        << QStringLiteral(",\"groups\":[");
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i > 0)
            out << QLatin1Char(',');
        out << QLatin1Char('{') << jsonTotals(groups[i], groups[i].key) << QLatin1Char('}');
    }
    out << QStringLiteral("],\"limits\":[");
    for (size_t i = 0; i < limits.size(); ++i) {
        const LimitUse& l = limits[i];
        if (i > 0)
            out << QLatin1Char(',');
        // The shortest form that reads back as the same double keeps 12.3 from appearing with a
        // tail of binary rounding digits. The decimal point is '.' here, whatever the language of
        // the messages.
        out << QStringLiteral("{\"entry\":") << jsonString(l.entry)
            << QStringLiteral(",\"limit_bytes\":") << QString::number(l.limit)
            << QStringLiteral(",\"month_start\":") << jsonString(isoDay(l.monthStart))
            << QStringLiteral(",\"percent\":")
            << QString::number(percentOf(l.used, l.limit), 'g', QLocale::FloatingPointShortest)
            << QStringLiteral(",\"used_bytes\":") << QString::number(l.used) << QLatin1Char('}');
    }
    out << QStringLiteral("],\"schema\":1,\"to\":") << jsonString(isoWithOffset(request.end))
        << QStringLiteral(",\"total\":{") << jsonTotals(totalOf(groups)) << QStringLiteral("}}\n");
}

// The table: a line per group and the total, its columns as wide as their widest cell, then a
// line per limit. Each line is made when it is written; only the widths are kept, so the
// report needs no more memory than the groups themselves.
void writeTable(OutputPieces& out, const UsageRequest& request,
                const std::vector<UsageGroup>& groups, const std::vector<LimitUse>& limits,
                const Catalogue& msg) {
    const QChar point = msg.decimalPoint;
    constexpr std::size_t kColumns = 5;
    using Row = std::array<QString, kColumns>;
    const QString& groupTitle = request.by == UsageGrouping::Entry  ? msg.columnEntry
                                : request.by == UsageGrouping::Host ? msg.columnHost
                                                                    : msg.columnDay;
    // Used for groups and total alike, so both are formatted in the same way and line up.
    const auto row = [point](const QString& key, const UsageGroup& g) {
        return Row{key, QString::number(g.sessions), formatOnlineTime(g.onlineMs),
                   formatByteSize(g.bytesSent, point), formatByteSize(g.bytesReceived, point)};
    };
    // Runs twice per group, once to measure and once to print. It must give the same text both
    // times, or the columns would shift.
    const auto groupRow = [&](const UsageGroup& g) {
        // Names from the record are shown as plain text on one line.
        const QString key = request.by == UsageGrouping::Host && g.key.isEmpty()
                                ? msg.outsideKestro
                                : escapeControls(g.key);
        return row(key, g);
    };
    const Row header{groupTitle, msg.columnSessions, msg.columnOnline, msg.columnSent,
                     msg.columnReceived};
    const Row total = row(msg.totalRow, totalOf(groups));

    std::array<qsizetype, kColumns> widths{};
    // Sizes are counted in UTF-16 units of the text as shown, after escaping. Every row that
    // line() prints has to pass through here first.
    const auto widen = [&widths](const Row& r) {
        for (std::size_t c = 0; c < kColumns; ++c)
            widths.at(c) = std::max(widths.at(c), r.at(c).size());
    };
    widen(header);
    for (const UsageGroup& g : groups)
        widen(groupRow(g));
    widen(total);
    // The first column is aligned left, the others right with a gap of two spaces. A cell "12" in
    // a column 8 wide gets 2 + 8 - 2 = 8 spaces before it.
    const auto line = [&widths, &out](const Row& r) {
        (out << r.at(0)).pad(widths.at(0) - r.at(0).size());
        for (std::size_t c = 1; c < kColumns; ++c)
            out.pad(2 + widths.at(c) - r.at(c).size()) << r.at(c);
        out << QLatin1Char('\n');
    };
    // Length of the rule above the total: four gaps of two, then the widths. Columns of 10, 8, 8,
    // 8 and 8 give 8 + 42 = 50 dashes.
    qsizetype width = qsizetype{2} * static_cast<qsizetype>(kColumns - 1);
    for (const qsizetype w : widths)
        width += w;

    out << msg.usagePeriodTitle.arg(isoDay(request.first), isoDay(request.end.addDays(-1)))
        << QLatin1Char('\n');
    line(header);
    for (const UsageGroup& g : groups)
        line(groupRow(g));
    out << QString(width, QLatin1Char('-')) << QLatin1Char('\n');
    line(total);
    if (!limits.empty())
        out << QLatin1Char('\n');
    for (const LimitUse& l : limits) {
        // One arg() call with all the values replaces the placeholders in a single pass, so an
        // entry name that contains "%2" stays as it is.
        out << msg.limitUse.arg(escapeControls(l.entry), formatByteSize(l.used, point),
                                formatByteSize(l.limit, point),
                                decimalText(percentOf(l.used, l.limit), point),
                                isoDay(l.monthStart))
            << QLatin1Char('\n');
    }
}

UsageCommandResult failure(const QString& text) {
    return UsageCommandResult{1, QStringLiteral("Kestro: ") + text + QLatin1Char('\n')};
}

}  // namespace

QString formatOnlineTime(qint64 ms) {
    // A negative time counts as 0. For example, 90061000 ms is 90061 seconds: one day, and 3661
    // seconds left over, shown as "1d 01:01:01"; 3661000 ms gives "1:01:01".
    const qint64 seconds = std::max<qint64>(ms, 0) / 1000;
    const qint64 days = seconds / 86400;
    const qint64 hours = seconds % 86400 / 3600;
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const QString clock = two(seconds % 3600 / 60) + QLatin1Char(':') + two(seconds % 60);
    if (days == 0)
        return QString::number(hours) + QLatin1Char(':') + clock;
    return QString::number(days) + QStringLiteral("d ") + two(hours) + QLatin1Char(':') + clock;
}

UsageCommandResult answerUsageCommand(const QStringList& arguments, const Catalogue& msg,
                                      const UsageCommandContext& context, const UsageOutput& out) {
    // Taken once, so that the requested period and the limit month below rest on the same day even
    // if midnight passes meanwhile.
    const QDate today = context.now.toLocalTime().date();
    const std::optional<UsageRequest> request = parseArguments(arguments, today);
    if (!request)
        return UsageCommandResult{1, msg.usageCommandHelp + QLatin1Char('\n')};
    const VolumeLimits& limits = context.limits;
    if (context.databasePath.isEmpty())
        return failure(msg.usageRecordOff);
    // For messages only; the file is opened by the unescaped path.
    const QString shownPath = escapeControls(context.databasePath);
    if (!QFileInfo::exists(context.databasePath))
        return failure(msg.noUsageRecord.arg(shownPath));

    QString error;
    std::optional<SqliteUsageStore::PathProblem> pathProblem;
    const std::unique_ptr<SqliteUsageStore> store = SqliteUsageStore::open(
        context.databasePath, SqliteUsageStore::Access::ReadOnly, &error, &pathProblem);
    if (!store) {
        // A refused path has its own wording in the user's language; for other failures the
        // store's description is shown.
        const QString why = pathProblem ? pathFlawText(msg, escapeControls(pathProblem->path),
                                                       pathProblem->kind, pathProblem->verdict)
                                        : escapeControls(error);
        return failure(msg.usageRecordUnreadable.arg(shownPath, why));
    }
    const std::optional<UsageSummary> summary = store->summarize(
        localMidnightMs(request->first), localMidnightMs(request->end), request->by);
    if (!summary)
        return failure(
            msg.usageRecordUnreadable.arg(shownPath, escapeControls(store->lastError())));
    const std::vector<UsageGroup>& groups = summary->groups;

    std::vector<LimitUse> uses;
    // Depends on today and the configured start day, not on the request: with --month for a past
    // month, the limit lines still describe the month running now.
    const QDate monthStart = limitMonthStart(today, limits.startDay);
    for (const VolumeLimit& limit : limits.limits) {
        const std::optional<quint64> used = store->entryVolume(
            limit.entry, localMidnightMs(monthStart), localMidnightMs(monthStart.addMonths(1)));
        if (!used) {
            return failure(
                msg.usageRecordUnreadable.arg(shownPath, escapeControls(store->lastError())));
        }
        uses.push_back(LimitUse{limit.entry, limit.bytes, *used, monthStart});
    }
    {
        // The block ends the life of `pieces`, whose destructor sends the last part, before the
        // result is built.
        OutputPieces pieces(out);
        if (request->json)
            writeJson(pieces, *request, groups, uses);
        else
            writeTable(pieces, *request, groups, uses, msg);
    }
    QString err;
    // Rows that could not be read do not fail the command. The status stays 0 and the warning
    // travels in `err`, apart from the report, so JSON output remains parseable.
    if (summary->unreadable > 0) {
        err = QStringLiteral("Kestro: ") +
              msg.usageRowsUnreadable.arg(shownPath, QString::number(summary->unreadable)) +
              QLatin1Char('\n');
    }
    return UsageCommandResult{0, err};
}

}  // namespace kestro

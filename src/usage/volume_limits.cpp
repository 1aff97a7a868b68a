/*
 * Turns the volume limit setting into entry limits plus a start day, and back into text. Parsing
 * is all or nothing: one bad item, amount or start day makes parseVolumeLimits() answer nullopt,
 * so a caller never gets half a setting. Parsing and formatting share one unit table. The
 * remaining functions work on parsed limits: one finds the day the current limit month began, the
 * other the limits whose entry is not in a given list.
 */
#include "usage/volume_limits.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <limits>

namespace kestro {

namespace {

// Amounts are computed exactly in 128 bits before they are checked against quint64.
__extension__ using Wide = unsigned __int128;

// Keeps amountFrom() within 128 bits: a numerator below 10^20 times the largest unit, 2^40, is
// about 1.1 * 10^32. A longer fraction is refused, not rounded.
constexpr int kMostFractionDigits = 20;

struct Unit {
    const char16_t* name;
    quint64 bytes;
};

// Largest first, so that formatLimits picks the largest unit that divides an amount exactly.
constexpr quint64 kKiB = 1024;
constexpr quint64 kKB = 1000;
constexpr std::array<Unit, 9> kUnits{{
    {u"TiB", kKiB* kKiB* kKiB* kKiB},
    {u"TB", kKB* kKB* kKB* kKB},
    {u"GiB", kKiB* kKiB* kKiB},
    {u"GB", kKB* kKB* kKB},
    {u"MiB", kKiB* kKiB},
    {u"MB", kKB* kKB},
    {u"KiB", kKiB},
    {u"kB", kKB},
    {u"B", 1},
}};

// The match is case-sensitive: "kB" is found, "KB" and "kb" are not.
std::optional<quint64> unitBytes(const QString& name) {
    for (const Unit& unit : kUnits) {
        if (name == QStringView(unit.name))
            return unit.bytes;
    }
    return std::nullopt;
}

// Whole and fraction are scaled separately in integers: "1.5 GB" gives 1 * 10^9 + 5 * 10^9 / 10 =
// 1500000000. Part of a byte is cut off, so "0.5 B" becomes 0 and is refused like a plain zero.
std::optional<quint64> amountFrom(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]+)(?:\\.([0-9]+))?\\s*([A-Za-z]+)$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<quint64> unit = unitBytes(match.captured(3));
    const QString fraction = match.captured(2);
    if (!unit || fraction.size() > kMostFractionDigits)
        return std::nullopt;

    constexpr Wide kMost = std::numeric_limits<quint64>::max();
    Wide whole = 0;
    for (const QChar digit : match.captured(1)) {
        whole = whole * 10 + static_cast<unsigned>(digit.unicode() - u'0');
        // Checked at each digit, since a long enough number would wrap even 128 bits before a
        // check after the loop.
        if (whole > kMost)
            return std::nullopt;
    }
    Wide numerator = 0;
    Wide denominator = 1;
    for (const QChar digit : fraction) {
        numerator = numerator * 10 + static_cast<unsigned>(digit.unicode() - u'0');
        denominator *= 10;
    }
    const Wide bytes = whole * *unit + numerator * *unit / denominator;
    if (bytes == 0 || bytes > kMost)
        return std::nullopt;
    return static_cast<quint64>(bytes);
}

// Characters above 0xFF are refused because unlistedLimits() decodes the entries as Latin-1, so
// such a name could never match one.
bool isEntryName(const QString& entry) {
    if (entry.isEmpty() || entry.size() > kLongestLimitEntry)
        return false;
    for (const QChar c : entry) {
        if (c.unicode() > 0xFF)
            return false;
    }
    return true;
}

std::optional<int> startDayFrom(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^start\\s*=\\s*([0-9]{1,2})$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const int day = match.captured(1).toInt();
    if (day < 1 || day > kLatestLimitStartDay)
        return std::nullopt;
    return day;
}

}  // namespace

std::optional<VolumeLimits> parseVolumeLimits(const QString& setting) {
    VolumeLimits result;
    const QStringList parts = setting.split(u';');
    if (parts.size() > 2)
        return std::nullopt;
    if (parts.size() == 2) {
        const std::optional<int> day = startDayFrom(parts[1]);
        if (!day)
            return std::nullopt;
        result.startDay = *day;
    }
    const QString list = parts[0].trimmed();
    // An empty list is valid: the result has no limits but keeps a start day given after the
    // semicolon.
    if (list.isEmpty())
        return result;
    for (const QString& item : list.split(u',')) {
        const QStringList sides = item.split(u'=');
        // Exactly one '=' per item, so an empty item, as after a trailing comma, fails the whole
        // setting.
        if (sides.size() != 2)
            return std::nullopt;
        const QString entry = sides[0].trimmed();
        const std::optional<quint64> bytes = amountFrom(sides[1]);
        if (!isEntryName(entry) || !bytes)
            return std::nullopt;
        for (const VolumeLimit& earlier : result.limits) {
            // Only an exact repeat is refused; names that differ in case count as two entries.
            if (earlier.entry == entry)
                return std::nullopt;
        }
        result.limits.push_back({entry, *bytes});
    }
    return result;
}

QString formatLimits(const VolumeLimits& limits) {
    QStringList items;
    for (const VolumeLimit& limit : limits.limits) {
        for (const Unit& unit : kUnits) {
            // 1500000000 is no whole number of GB or MiB, so it is written as "1500 MB". The last
            // unit, B, divides everything, so no limit is dropped.
            if (limit.bytes % unit.bytes == 0) {
                // One pass of arg(): a '%' in the entry name is not a place marker.
                items << QStringLiteral("%1=%2 %3")
                             .arg(limit.entry, QString::number(limit.bytes / unit.bytes),
                                  QString::fromUtf16(unit.name));
                break;
            }
        }
    }
    QString text = items.join(QStringLiteral(", "));
    if (limits.startDay != 1)
        text += QStringLiteral(";start=%1").arg(limits.startDay);
    return text;
}

QDate limitMonthStart(QDate today, int startDay) {
    if (!today.isValid() || startDay < 1 || startDay > kLatestLimitStartDay)
        return {};
    const QDate thisMonth(today.year(), today.month(), startDay);
    // With start day 15, 20 March gives 15 March and 10 March gives 15 February; addMonths() also
    // crosses the year, from 10 January to 15 December.
    return today.day() >= startDay ? thisMonth : thisMonth.addMonths(-1);
}

std::vector<UnlistedLimit> unlistedLimits(const VolumeLimits& limits,
                                          const QList<QByteArray>& entries) {
    QStringList names;
    names.reserve(entries.size());
    for (const QByteArray& entry : entries)
        names << QString::fromLatin1(entry);
    std::vector<UnlistedLimit> unlisted;
    for (const VolumeLimit& limit : limits.limits) {
        // Only an exact match counts as listed; a name that differs in case is still reported,
        // with the first such entry as sameButCase.
        if (names.contains(limit.entry))
            continue;
        UnlistedLimit found{limit.entry, {}};
        for (const QString& name : std::as_const(names)) {
            if (name.compare(limit.entry, Qt::CaseInsensitive) == 0) {
                found.sameButCase = name;
                break;
            }
        }
        unlisted.push_back(found);
    }
    return unlisted;
}

}  // namespace kestro

#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace kestro {

// A monthly volume limit of one phonebook entry, in bytes.
struct VolumeLimit {
    QString entry;
    quint64 bytes = 0;

    friend bool operator==(const VolumeLimit&, const VolumeLimit&) = default;
};

// The volume limits of a server: at most one per entry, in the order of the setting. A limit
// month starts on `startDay` (1..28, so that every month has it) and ends before the same day of
// the next month.
struct VolumeLimits {
    std::vector<VolumeLimit> limits;
    int startDay = 1;

    friend bool operator==(const VolumeLimits&, const VolumeLimits&) = default;
};

constexpr int kLatestLimitStartDay = 28;
constexpr int kLongestLimitEntry = 255;

// Reads KESTRO_LIMITS: a comma-separated list of ENTRY=AMOUNT, optionally followed by
// ";start=DAY", e.g. "Office=10 GiB, Mobile backup=1.5 GB;start=15".
// - ENTRY is a phonebook entry name: 1..kLongestLimitEntry Latin-1 characters, spaces allowed
//   inside, but no ',', '=' or ';' (they separate the setting). Each entry at most once; names
//   compare case-sensitively, as the phonebook does.
// - AMOUNT is a positive number, whole or with a decimal point ("1.5", at most 20 digits after
//   it), and a unit, case-sensitive as written: B; KiB, MiB, GiB, TiB (powers of 1024); kB, MB,
//   GB, TB (powers of 1000). Fractions of a byte are dropped; an amount of less than one byte
//   and one beyond the range of quint64 are refused.
// - DAY is 1..kLatestLimitStartDay, the day of the month on which a limit month starts; 1 when
//   not given.
// Blanks around items, names, amounts and around '=' are ignored. An empty (or unset) setting
// means no limits, as does an empty list before ";start=DAY". nullopt for anything else: a server
// refuses to start on it.
std::optional<VolumeLimits> parseVolumeLimits(const QString& setting);

// The setting that parseVolumeLimits reads back as `limits` (amounts in the largest unit that
// divides them exactly). Empty for no limits with the default start day.
QString formatLimits(const VolumeLimits& limits);

// A limit whose entry the connection backend does not list, as far as it knows its entries now.
struct UnlistedLimit {
    QString entry;
    // A listed entry whose name differs only in upper and lower case (the first in the list);
    // empty when there is none.
    QString sameButCase;

    friend bool operator==(const UnlistedLimit&, const UnlistedLimit&) = default;
};

// The limits of `limits` for no entry of `entries` (the backend's phonebook: Latin-1 names), in
// the order of the setting. Names compare case-sensitively, as the phonebook does: a limit for
// "office" limits nothing while the entry is "Office".
std::vector<UnlistedLimit> unlistedLimits(const VolumeLimits& limits,
                                          const QList<QByteArray>& entries);

// The first day of the limit month that `today` (a UTC date) falls in, for months that start on
// `startDay` (1..kLatestLimitStartDay): this month's start day when today is on or after it, else
// the previous month's. An invalid date for an invalid `today` or `startDay`.
QDate limitMonthStart(QDate today, int startDay);

}  // namespace kestro

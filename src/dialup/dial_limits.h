#pragma once

#include "platform/time_service.h"

#include <QHash>
#include <QString>

#include <deque>
#include <optional>

namespace kestro {

// How many dials a server starts within a sliding window: per requesting address and in all.
// A dial costs money; these bounds let a household dial as it likes and stop a loop.
struct DialLimitSettings {
    bool enabled = true;  // false: no counts and no backoff ("off")
    int perAddress = 20;  // dials one address may start per window
    int total = 60;       // dials all addresses together may start per window
    qint64 windowMs = 3600000;

    friend bool operator==(const DialLimitSettings&, const DialLimitSettings&) = default;
};

// Backoff after failures: the k-th failure in a row of an entry blocks its next dial for
// kFirstBackoffMs * 2^(k-1), at most kLongestBackoffMs. A dial that connects resets the count.
constexpr qint64 kFirstBackoffMs = 5000;
constexpr qint64 kLongestBackoffMs = 600000;

// Largest count and longest window a setting may give; more is no limit at all.
constexpr int kMostDialsPerWindow = 100000;
constexpr qint64 kLongestLimitWindowMs = qint64{7} * 24 * 3600 * 1000;

// Reads KESTRO_DIAL_LIMIT: empty (unset) for the defaults, "off", or
// "PER_ADDRESS/TOTAL" per hour, or "PER_ADDRESS/TOTAL/WINDOW" with the window as a whole number
// and a unit s, m, h or d ("20/60/1h"). Counts 1..kMostDialsPerWindow, PER_ADDRESS at most TOTAL,
// windows of 1 s to 7 days. Blanks around the parts are ignored, letters in either case.
// nullopt for anything else.
std::optional<DialLimitSettings> parseDialLimit(const QString& setting);

// Why a dial may not start now, and for how long.
struct DialRefusal {
    enum class Reason { PerAddress, Total, Backoff };
    Reason reason = Reason::Total;
    qint64 waitMs = 0;       // until the dial would be allowed, at least 1
    int failuresInARow = 0;  // Backoff: the entry's failures in a row
};

// Whose dials `address` counts among for the per-address limit: an IPv4 address itself, an
// IPv6 address its /64 ("2001:db8:1:2::/64"), since a host may take a fresh address of its
// /64 for each dial at will; a link-local one the /64 of its interface ("fe80::/64%eth0"), so
// that all link-local senders of one link share one count.
QString dialLimitKey(const QString& address);

// The dial limits and the backoff of one server, on the clock of the time service. Memory stays
// bounded: an address is remembered only for dials it started, and dials are bounded by the
// total; an entry only while it has failures in a row.
class DialLimiter {
  public:
    explicit DialLimiter(TimeService& time, DialLimitSettings settings = {});

    void setSettings(const DialLimitSettings& settings);
    const DialLimitSettings& settings() const { return settings_; }

    // Why a dial of `entry` for `address` (as addressText() writes it) may not start now;
    // nullopt when it may. Of several reasons the one with the longest wait.
    std::optional<DialRefusal> refusal(const QString& address, const QString& entry);
    // A dial of `entry` for `address` started now.
    void noteDial(const QString& address);
    // The dial of `entry` ended: connected, or failed (a dial that was cancelled is neither).
    void noteConnected(const QString& entry);
    void noteFailed(const QString& entry);

  private:
    struct Backoff {
        int failuresInARow = 0;
        qint64 blockedUntilMs = 0;
    };
    void forgetExpired(qint64 nowMs);

    TimeService& time_;
    DialLimitSettings settings_;
    // Start times of the dials within the window, oldest first: all, and per dialLimitKey().
    std::deque<qint64> dials_;
    QHash<QString, std::deque<qint64>> dialsByAddress_;
    QHash<QString, Backoff> backoff_;
};

}  // namespace kestro

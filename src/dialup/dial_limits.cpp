/*
 * Parses the dial limit setting and decides, from remembered start times and failures, whether
 * another dial may start. refusal() first drops the times that have left the window, then weighs
 * the address count, the total and the entry's backoff, but records nothing itself. A caller
 * therefore reports a started dial with noteDial() and its outcome with noteConnected() or
 * noteFailed(), or later refusals know nothing of it. Counts go by dialLimitKey() of the address
 * and backoff by entry, both on the monotonic clock.
 */
#include "dialup/dial_limits.h"

#include "platform/address_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace kestro {

namespace {

constexpr qint64 kMsPerSecond = 1000;

std::optional<int> countFrom(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < 1 || value > kMostDialsPerWindow)
        return std::nullopt;
    return value;
}

std::optional<qint64> windowFrom(const QString& text) {
    // At most nine digits keep the number and the product below in range: 999999999 days are about
    // 8.6e16 ms, well inside qint64.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,9})\\s*([smhd])$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 amount = match.captured(1).toLongLong();
    // Seconds are what the default case leaves in place, as the pattern admits no letter besides
    // s, m, h and d.
    qint64 unitMs = kMsPerSecond;
    switch (match.captured(2).toLower().at(0).unicode()) {
        case u'm':
            unitMs = kMsPerSecond * 60;
            break;
        case u'h':
            unitMs = kMsPerSecond * 3600;
            break;
        case u'd':
            unitMs = kMsPerSecond * 24 * 3600;
            break;
        default:
            break;
    }
    // "0s" gives 0 and fails the lower bound; "8d" gives 691200000, above the 604800000 of seven
    // days.
    const qint64 windowMs = amount * unitMs;
    if (windowMs < kMsPerSecond || windowMs > kLongestLimitWindowMs)
        return std::nullopt;
    return windowMs;
}

// Milliseconds until the oldest of `starts` leaves the window; at least 1.
qint64 untilOldestExpires(const std::deque<qint64>& starts, qint64 windowMs, qint64 nowMs) {
    // `starts` must not be empty. With a window of 3600000, a dial started at 1000000 and looked
    // at from 4000000 has 600000 ms left.
    return std::max<qint64>(1, starts.front() + windowMs - nowMs);
}

}  // namespace

std::optional<DialLimitSettings> parseDialLimit(const QString& setting) {
    const QString text = setting.trimmed();
    if (text.isEmpty())
        return DialLimitSettings{};
    if (text.compare(QStringLiteral("off"), Qt::CaseInsensitive) == 0) {
        DialLimitSettings off;
        off.enabled = false;
        return off;
    }
    const QStringList parts = text.split(u'/');
    // "20/60" keeps the default window, while "20/60/" splits into three parts and fails on the
    // empty window.
    if (parts.size() != 2 && parts.size() != 3)
        return std::nullopt;
    const std::optional<int> perAddress = countFrom(parts[0]);
    const std::optional<int> total = countFrom(parts[1]);
    if (!perAddress || !total || *perAddress > *total)
        return std::nullopt;
    DialLimitSettings limits;
    limits.perAddress = *perAddress;
    limits.total = *total;
    if (parts.size() == 3) {
        const std::optional<qint64> windowMs = windowFrom(parts[2]);
        if (!windowMs)
            return std::nullopt;
        limits.windowMs = *windowMs;
    }
    return limits;
}

DialLimiter::DialLimiter(TimeService& time, DialLimitSettings settings)
    : time_(time), settings_(settings) {}

void DialLimiter::setSettings(const DialLimitSettings& settings) {
    // Counts and running backoffs start afresh even when the new settings equal the old ones.
    settings_ = settings;
    dials_.clear();
    dialsByAddress_.clear();
    backoff_.clear();
}

void DialLimiter::forgetExpired(qint64 nowMs) {
    const auto expired = [this, nowMs](qint64 startMs) {
        return startMs + settings_.windowMs <= nowMs;
    };
    // Start times ascend, so dropping can stop at the first one still inside. A dial exactly
    // windowMs old is already out.
    while (!dials_.empty() && expired(dials_.front()))
        dials_.pop_front();
    for (auto it = dialsByAddress_.begin(); it != dialsByAddress_.end();) {
        std::deque<qint64>& starts = it.value();
        while (!starts.empty() && expired(starts.front()))
            starts.pop_front();
        // Erasing emptied addresses keeps the hash from growing with every address ever seen.
        it = starts.empty() ? dialsByAddress_.erase(it) : std::next(it);
    }
}

QString dialLimitKey(const QString& address) {
    if (!address.contains(u':'))
        return address;
    // The zone is cut off before parsing and put back behind the prefix, so "fe80::1%eth0" becomes
    // "fe80::/64%eth0".
    const qsizetype percent = address.indexOf(u'%');
    const std::optional<QHostAddress> parsed =
        parseAddressLiteral(percent < 0 ? address : address.left(percent));
    if (!parsed)
        return address;
    Q_IPV6ADDR network = parsed->toIPv6Address();
    // Clearing the last 8 of the 16 bytes gives "2001:db8:1:2::5" and "2001:db8:1:2:a::1" the same
    // key.
    std::fill(std::begin(network.c) + 8, std::end(network.c), quint8{0});
    const QString zone = percent < 0 ? QString() : address.mid(percent);
    return QHostAddress(network).toString() + QStringLiteral("/64") + zone;
}

std::optional<DialRefusal> DialLimiter::refusal(const QString& address, const QString& entry) {
    if (!settings_.enabled)
        return std::nullopt;
    const qint64 nowMs = time_.monotonicMs();
    forgetExpired(nowMs);

    std::optional<DialRefusal> longest;
    // The strict comparison keeps the reason considered first when two waits are equal.
    const auto consider = [&longest](DialRefusal candidate) {
        if (!longest || candidate.waitMs > longest->waitMs)
            longest = candidate;
    };
    const auto byAddress = dialsByAddress_.constFind(dialLimitKey(address));
    if (byAddress != dialsByAddress_.cend() &&
        std::cmp_greater_equal(byAddress->size(), settings_.perAddress)) {
        consider({DialRefusal::Reason::PerAddress,
                  untilOldestExpires(*byAddress, settings_.windowMs, nowMs), 0});
    }
    if (std::cmp_greater_equal(dials_.size(), settings_.total)) {
        consider(
            {DialRefusal::Reason::Total, untilOldestExpires(dials_, settings_.windowMs, nowMs), 0});
    }
    const auto failed = backoff_.constFind(entry);
    // A backoff that has run out no longer refuses, but its record stays, so the next failure
    // continues the doubling.
    if (failed != backoff_.cend() && failed->blockedUntilMs > nowMs) {
        consider(
            {DialRefusal::Reason::Backoff, failed->blockedUntilMs - nowMs, failed->failuresInARow});
    }
    return longest;
}

void DialLimiter::noteDial(const QString& address) {
    if (!settings_.enabled)
        return;
    // One clock reading serves both queues, and appending it keeps them oldest first, as
    // forgetExpired() needs.
    const qint64 nowMs = time_.monotonicMs();
    dials_.push_back(nowMs);
    dialsByAddress_[dialLimitKey(address)].push_back(nowMs);
}

void DialLimiter::noteConnected(const QString& entry) {
    backoff_.remove(entry);
}

void DialLimiter::noteFailed(const QString& entry) {
    if (!settings_.enabled)
        return;
    Backoff& backoff = backoff_[entry];
    // A new entry starts from 0 failures. The cap keeps the count from overflowing; the delay has
    // long reached its maximum by then.
    backoff.failuresInARow = std::min(backoff.failuresInARow + 1, 62);
    // 5 s doubled for each earlier failure in a row, up to the longest backoff.
    qint64 delayMs = kFirstBackoffMs;
    // The third failure gives 20000 ms. The eighth reaches 640000, which ends the doubling and is
    // cut to 600000 below.
    for (int k = 1; k < backoff.failuresInARow && delayMs < kLongestBackoffMs; ++k)
        delayMs *= 2;
    backoff.blockedUntilMs = time_.monotonicMs() + std::min(delayMs, kLongestBackoffMs);
}

}  // namespace kestro

/*
 * Keeps a bounded list of watcher addresses in a vector, in order of subscribing, and searches it
 * linearly. The table has no clock of its own: the caller passes the time, and age is measured
 * against it. An entry whose time is over stays listed until expire drops it or watch takes its
 * place, so a caller that wants live addresses alone calls expire first.
 */
#include "wire/subscription_table.h"

#include <algorithm>

namespace kestro {

SubscriptionTable::SubscriptionTable(int capacity, qint64 lifetimeMs)
    : capacity_(std::max(1, capacity)), lifetimeMs_(lifetimeMs) {
    // The size never passes capacity_, so adding an entry later does not reallocate.
    subscriptions_.reserve(static_cast<std::size_t>(capacity_));
}

SubscriptionTable::Outcome SubscriptionTable::watch(const QString& address, qint64 nowMs,
                                                    const QString& localAddress) {
    for (Subscription& s : subscriptions_) {
        if (s.address == address) {
            // An entry that is over but still listed is renewed as well: it keeps its place in the
            // order and counts as Renewed, not Added.
            s.renewedAtMs = nowMs;
            s.localAddress = localAddress;
            return Outcome::Renewed;
        }
    }
    if (size() < capacity_) {
        subscriptions_.push_back({address, nowMs, localAddress});
        return Outcome::Added;
    }
    const auto expired =
        std::find_if(subscriptions_.begin(), subscriptions_.end(),
                     [this, nowMs](const Subscription& s) { return isOver(s, nowMs); });
    if (expired == subscriptions_.end())
        return Outcome::Refused;
    // The new one goes last, so that addresses() stays in the order of subscribing.
    subscriptions_.erase(expired);
    subscriptions_.push_back({address, nowMs, localAddress});
    return Outcome::Added;
}

bool SubscriptionTable::isOver(const Subscription& subscription, qint64 nowMs) const {
    // With a lifetime of 1000 ms, an entry renewed at 5000 is live at 5999 and over at 6000.
    return nowMs - subscription.renewedAtMs >= lifetimeMs_;
}

bool SubscriptionTable::unwatch(const QString& address) {
    const auto found =
        std::find_if(subscriptions_.begin(), subscriptions_.end(),
                     [&address](const Subscription& s) { return s.address == address; });
    if (found == subscriptions_.end())
        return false;
    subscriptions_.erase(found);
    return true;
}

void SubscriptionTable::expire(qint64 nowMs) {
    std::erase_if(subscriptions_,
                  [this, nowMs](const Subscription& s) { return isOver(s, nowMs); });
}

QStringList SubscriptionTable::addresses() const {
    QStringList list;
    list.reserve(size());
    for (const Subscription& s : subscriptions_)
        list << s.address;
    return list;
}

bool SubscriptionTable::contains(const QString& address) const {
    return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                       [&address](const Subscription& s) { return s.address == address; });
}

}  // namespace kestro

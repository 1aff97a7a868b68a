#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace kestro {

// The server's watchers: one subscription per sender address (replies go to the shared port),
// each ending `lifetimeMs` after its last renewal. The table never holds more than `capacity`
// subscriptions: a new address that finds it full takes the place of the subscription renewed
// longest ago, which is the one closest to expiring and, with live watchers renewing every
// 30 seconds, most likely one that went away without "unwatch". Times are monotonic
// milliseconds from the caller's clock.
class SubscriptionTable {
  public:
    enum class Outcome { Added, Renewed, ReplacedOldest };

    struct Subscription {
        QString address;
        qint64 renewedAtMs = 0;
        QString localAddress;  // where its latest "watch" arrived: its notices leave from there
    };

    SubscriptionTable(int capacity, qint64 lifetimeMs);

    // Subscribes `address`, or renews its subscription; `localAddress` replaces the old one.
    Outcome watch(const QString& address, qint64 nowMs, const QString& localAddress = {});
    // Ends the subscription of `address`; returns false when it had none.
    bool unwatch(const QString& address);
    // Drops every subscription whose time is over at `nowMs`.
    void expire(qint64 nowMs);

    // Subscribed addresses, in the order they first subscribed.
    QStringList addresses() const;
    bool contains(const QString& address) const;
    bool isEmpty() const { return subscriptions_.empty(); }
    int size() const { return static_cast<int>(subscriptions_.size()); }
    int capacity() const { return capacity_; }
    // In the order they first subscribed.
    const std::vector<Subscription>& subscriptions() const { return subscriptions_; }

  private:
    int capacity_;
    qint64 lifetimeMs_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kestro

#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace kestro {

// The server's watchers: one subscription per sender address (replies go to the shared port),
// each ending `lifetimeMs` after its last renewal. The table never holds more than `capacity`
// subscriptions, and a live one is never pushed out: a new address that finds every place
// taken by a live subscription is refused; the place of one whose time is over is reused.
// Times are monotonic milliseconds from the caller's clock.
class SubscriptionTable {
  public:
    enum class Outcome { Added, Renewed, Refused };

    struct Subscription {
        QString address;
        qint64 renewedAtMs = 0;
        QString localAddress;  // where its latest "watch" arrived: its notices leave from there
    };

    SubscriptionTable(int capacity, qint64 lifetimeMs);

    // Subscribes `address`, or renews its subscription; `localAddress` replaces the old one.
    // Refused when every place is live.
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
    bool isOver(const Subscription& subscription, qint64 nowMs) const;

    int capacity_;
    qint64 lifetimeMs_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kestro

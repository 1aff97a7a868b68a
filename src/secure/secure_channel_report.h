#pragma once

#include "core/catalogue.h"
#include "core/throttled_report.h"
#include "platform/datagram_endpoint.h"

#include <QString>

#include <functional>

namespace kestro {

// A keyed server's account of the peers that failed its checks: failed handshakes and
// rejected records are counted and reported in one line at most once a minute (the first at
// once), naming the last peer and what failed.
class SecureChannelReport {
  public:
    // `write` receives each line, without the line end, control characters escaped.
    SecureChannelReport(TimeService& time, const Catalogue& msg,
                        std::function<void(const QString&)> write);

    void count(const SecureChannelEvent& event);

    quint64 handshakesFailed() const { return handshakesFailed_; }  // since the start
    quint64 recordsRejected() const { return recordsRejected_; }

  private:
    void report();

    const Catalogue& msg_;
    std::function<void(const QString&)> write_;
    ThrottledReport reports_;
    quint64 handshakesFailed_ = 0;
    quint64 recordsRejected_ = 0;
    quint64 handshakesSinceReport_ = 0;
    quint64 recordsSinceReport_ = 0;
    QString lastPeer_;
    QString lastProblem_;
};

}  // namespace kestro

#pragma once

#include "usage/usage_store.h"

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace kestro::testing {

// A usage record in memory that counts its calls: for the recorder's logic (what it writes
// when, how it meets failures). Tests of the record itself use the real SQLite store.
class FakeUsageStore : public UsageStore {
  public:
    // Every call fails with this error while set.
    std::optional<QString> failure;

    std::map<qint64, UsageSession> sessions;  // by id
    int addCalls = 0;
    int updateCalls = 0;
    int closeCalls = 0;
    int volumeCalls = 0;
    std::vector<std::size_t> batchSizes;  // rows of each updateSessions call

    qint64 addSession(const UsageSession& session) override;
    bool updateSessions(const std::vector<UsageSession>& rows) override;
    std::optional<int> closeOpenSessions(UsageEnding ending) override;
    std::optional<quint64> entryVolume(const QString& entry, qint64 fromMs, qint64 toMs) override;
    std::optional<UsageSummary> summarize(qint64 fromMs, qint64 toMs, UsageGrouping by) override;
    QString lastError() const override { return lastError_; }

  private:
    bool failing();
    QString lastError_;
    qint64 nextId_ = 1;
};

}  // namespace kestro::testing

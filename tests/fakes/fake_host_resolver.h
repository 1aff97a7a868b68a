#pragma once

#include "fakes/fake_time_service.h"
#include "platform/host_resolver.h"

#include <QMap>
#include <QStringList>

#include <memory>

namespace kestro::testing {

// The resolver as a test sets it: each name in `names` answers with its addresses
// `answerAfterMs` of fake time after the question, in the order listed; any other name is not
// found. Records every name asked.
class FakeHostResolver : public HostResolver {
  public:
    explicit FakeHostResolver(FakeTimeService& time) : time_(time) {}

    std::unique_ptr<HostLookup> lookUp(
        const QString& name, std::function<void(const std::vector<QHostAddress>&)> done) override;

    QMap<QString, QStringList> names;  // "gateway.lan" -> {"fd00::1", "192.0.2.1"}
    qint64 answerAfterMs = 5;
    QStringList asked;
    int abandoned = 0;  // lookups whose handle went before the answer

  private:
    FakeTimeService& time_;
};

}  // namespace kestro::testing

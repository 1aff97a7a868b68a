/*
 * Resolves a host name through QHostInfo and passes the distinct addresses to a callback, while
 * the returned lookup object keeps the request alive: destroying it cancels the answer.
 */
#include "platform/real_host_resolver.h"

#include <QHostInfo>
#include <QObject>

#include <algorithm>

namespace kestro {

namespace {

// The answer comes through `context`: once it is destroyed, QHostInfo calls nothing.
class RealHostLookup : public HostLookup {
  public:
    ~RealHostLookup() override {
        if (id >= 0)
            QHostInfo::abortHostLookup(id);
    }
    QObject context;
    int id = -1;
};

}  // namespace

std::unique_ptr<HostLookup> RealHostResolver::lookUp(
    const QString& name, std::function<void(const std::vector<QHostAddress>&)> done) {
    auto lookup = std::make_unique<RealHostLookup>();
    RealHostLookup* handle = lookup.get();
    lookup->id = QHostInfo::lookupHost(
        name, &lookup->context, [handle, done = std::move(done)](const QHostInfo& info) {
            // The lookup has ended, so the destructor finds nothing to abort.
            handle->id = -1;
            std::vector<QHostAddress> addresses;
            if (info.error() == QHostInfo::NoError) {
                for (const QHostAddress& address : info.addresses()) {
                    // Keeps the first of equal addresses in the order received: A, B, A becomes A,
                    // B.
                    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                        addresses.push_back(address);
                }
            }
            // A failed lookup arrives here too, with an empty list.
            done(addresses);
        });
    return lookup;
}

}  // namespace kestro

#include "backends/backend_table.h"

#include "backends/nm_backend.h"
#include "backends/sim_backend.h"

#include <array>

namespace kestro {

namespace {

std::unique_ptr<ConnectionBackend> createSim(BackendHost& host, BackendError* /*error*/) {
    return SimBackend::fromEnvironment(host.time);
}

std::unique_ptr<ConnectionBackend> createNm(BackendHost& host, BackendError* error) {
    QString detail;
    auto backend = NmBackend::create(host.time, &detail);
    if (!backend && error)
        *error = BackendError{QStringLiteral("nm"), detail};
    return backend;
}

constexpr std::array kBackends{
    BackendKind{"sim", createSim},
    BackendKind{"nm", createNm},
};

}  // namespace

std::span<const BackendKind> backendTable() {
    return kBackends;
}

const BackendKind* findBackendKind(const QString& name) {
    for (const BackendKind& kind : kBackends) {
        if (name == QLatin1StringView(kind.name))
            return &kind;
    }
    return nullptr;
}

}  // namespace kestro

#include "backends/backend_table.h"

#include "backends/sim_backend.h"

#include <array>

namespace kestro {

namespace {

std::unique_ptr<ConnectionBackend> createSim(BackendHost& host, QString* /*error*/) {
    return SimBackend::fromEnvironment(host.time);
}

constexpr std::array kBackends{
    BackendKind{"sim", createSim},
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

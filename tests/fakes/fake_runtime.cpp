/*
 * Assembles the fakes into one Runtime on the first call of runtime() and returns that same object
 * afterwards. The backend and the keyed setting are read only then, so useKeys, like
 * useSimulation, has no effect on the Runtime later.
 */
#include "fakes/fake_runtime.h"

#include "backends/sim_backend.h"

namespace kestro::testing {

FakeRuntime::FakeRuntime() {
    // With the clock set, a close request runs as a posted event and not inside postClose.
    windows.time = &time;
}

FakeRuntime::~FakeRuntime() = default;

void FakeRuntime::useSimulation(const QByteArray& phonebookText) {
    sim_ = std::make_unique<SimBackend>(time, phonebookText);
}

Runtime& FakeRuntime::runtime() {
    if (!runtime_) {
        ConnectionBackend& connections = sim_ ? static_cast<ConnectionBackend&>(*sim_) : backend;
        runtime_.emplace(Runtime{time, messageBox, settings, windows, system, connections,
                                 sim_ ? QStringLiteral("sim") : QStringLiteral("fake"), interfaces,
                                 resolver,
                                 [this] { return std::make_unique<FakeEndpoint>(network); },
                                 [](int status) { throw ProgramEnded{status}; }, &trace});
        if (keyed_)
            runtime_->makePlainEndpoint = [this] {
                return std::make_unique<FakeEndpoint>(plainNetwork);
            };
    }
    return *runtime_;
}

}  // namespace kestro::testing

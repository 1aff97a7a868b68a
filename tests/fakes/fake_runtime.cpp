#include "fakes/fake_runtime.h"

#include "backends/sim_backend.h"
#include "ras/backend_remote_access.h"
#include "ras/backend_statistics_registry.h"
#include "ras/dialer_launcher.h"

namespace kestro::testing {

FakeRuntime::FakeRuntime() {
    windows.time = &time;
}

FakeRuntime::~FakeRuntime() = default;

void FakeRuntime::useSimulation(const QByteArray& phonebookText) {
    sim_ = std::make_unique<SimBackend>(time, phonebookText);
    simRas_ = std::make_unique<BackendRemoteAccess>(*sim_, QStringLiteral("sim"));
    simStatistics_ = std::make_unique<BackendStatisticsRegistry>(*sim_);
    simLauncher_ = std::make_unique<DialerLauncher>(*sim_);
}

Runtime& FakeRuntime::runtime() {
    if (!runtime_) {
        RemoteAccess& ras = sim_ ? static_cast<RemoteAccess&>(*simRas_) : remoteAccess;
        StatisticsRegistry& stats =
            sim_ ? static_cast<StatisticsRegistry&>(*simStatistics_) : statistics;
        Launcher& launch = sim_ ? static_cast<Launcher&>(*simLauncher_) : launcher;
        runtime_.emplace(Runtime{time, messageBox, settings, windows, launch, system, ras, stats,
                                 version, interfaces,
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

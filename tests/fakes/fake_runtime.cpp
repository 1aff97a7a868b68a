#include "fakes/fake_runtime.h"

#include "platform/backend_statistics.h"
#include "platform/process_launcher.h"
#include "platform/ras_api.h"
#include "platform/sim_backend.h"

namespace kestro::testing {

FakeRuntime::FakeRuntime(double startClock) : time(startClock) {
    windows.time = &time;
}

FakeRuntime::~FakeRuntime() = default;

void FakeRuntime::useSimulation(const QByteArray& phonebookText) {
    sim_ = std::make_unique<SimBackend>(time, phonebookText);
    simRas_ = std::make_unique<RasApi>(*sim_);
    simStatistics_ = std::make_unique<BackendStatistics>(*sim_);
    simLauncher_ = std::make_unique<ProcessLauncher>(*sim_);
}

Runtime& FakeRuntime::runtime() {
    if (!runtime_) {
        RemoteAccess& ras = sim_ ? static_cast<RemoteAccess&>(*simRas_) : remoteAccess;
        StatisticsRegistry& stats =
            sim_ ? static_cast<StatisticsRegistry&>(*simStatistics_) : statistics;
        Launcher& launch = sim_ ? static_cast<Launcher&>(*simLauncher_) : launcher;
        runtime_.emplace(Runtime{time, messageBox, settings, windows, launch, system, ras, stats,
                                 version,
                                 [this] { return std::make_unique<FakeEndpoint>(network); },
                                 [](int status) { throw ProgramEnded{status}; }, &trace});
    }
    return *runtime_;
}

}  // namespace kestro::testing

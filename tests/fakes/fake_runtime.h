#pragma once

#include "core/runtime.h"
#include "fakes/fake_dialup.h"
#include "fakes/fake_host_resolver.h"
#include "fakes/fake_services.h"
#include "fakes/fake_time_service.h"

#include <QByteArray>
#include <QStringList>

#include <memory>
#include <optional>

namespace kestro {
class SimBackend;
}  // namespace kestro

namespace kestro::testing {

// Thrown by the fake runtime's endProgram, so that a test sees where the program ended.
struct ProgramEnded {
    int status;
};

class RecordingTrace : public TraceSink {
  public:
    void line(const QString& text) override { lines << text; }
    QStringList lines;
};

// Every service as a fake, bundled into a Runtime. By default the connection backend is the
// scripted `backend`; useSimulation() puts the simulated backend (on the fake clock) in its
// place.
class FakeRuntime {
  public:
    FakeRuntime();
    ~FakeRuntime();

    // Must be called before runtime().
    void useSimulation(const QByteArray& phonebookText);
    // A keyed server: `network` stands for the secure port, `plainNetwork` for the plain one.
    void useKeys() { keyed_ = true; }
    SimBackend& simulation() { return *sim_; }

    Runtime& runtime();

    FakeTimeService time;
    FakeMessageBox messageBox;
    FakeSettingsStore settings;
    FakeWindowDirectory windows;
    FakeSystemInfo system;
    FakeConnectionBackend backend;
    FakeNetwork network{time};
    FakeNetwork plainNetwork{time};
    FakeNetworkInterfaces interfaces;
    FakeHostResolver resolver{time};
    RecordingTrace trace;

  private:
    std::unique_ptr<SimBackend> sim_;
    std::optional<Runtime> runtime_;
    bool keyed_ = false;
};

}  // namespace kestro::testing

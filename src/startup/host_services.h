#pragma once

#include "core/runtime.h"
#include "platform/termination_signals.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace kestro {

class ConnectionBackend;

// Chooses the platform before the application object exists: without a display (neither
// DISPLAY nor WAYLAND_DISPLAY) the program runs on Qt's offscreen platform. Returns true
// when it runs without a display.
bool prepareDisplay();

// The real services of this host, owned together, and the Runtime that refers to them.
class HostServices {
  public:
    // `error` receives a description when the environment selects something unusable.
    static std::unique_ptr<HostServices> create(const QStringList& arguments, bool headless,
                                                QString* error);
    ~HostServices();

    Runtime& runtime() { return *runtime_; }
    // Only the start-up composition asks for it; no layer above uses it.
    TerminationSignals& terminationSignals();

  private:
    HostServices();
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::optional<Runtime> runtime_;
};

}  // namespace kestro

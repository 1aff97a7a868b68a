#pragma once

#include "core/runtime.h"
#include "core/volume_limits.h"
#include "dialup/dial_limits.h"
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
    // A server's dial limits from KESTRO_DIAL_LIMIT; the defaults for the other modes.
    const DialLimitSettings& dialLimits() const { return dialLimits_; }
    // True for a server (the only mode that dials and records).
    bool isServer() const { return server_; }
    // A server's monthly volume limits (KESTRO_LIMITS), and whether a used-up one refuses
    // dials (KESTRO_LIMIT_ACTION=block, the default) or only warns.
    const VolumeLimits& volumeLimits() const { return volumeLimits_; }
    bool limitsBlock() const { return limitsBlock_; }
    // A server's idle time in minutes from KESTRO_IDLE_MINUTES; 0 (off) for the other modes.
    int idleMinutes() const { return idleMinutes_; }
    // With a key (KESTRO_KEY_FILE): the secure port; 0 without one.
    quint16 securePort() const { return securePort_; }
    // Only the start-up composition asks for it; no layer above uses it.
    TerminationSignals& terminationSignals();

  private:
    HostServices();
    struct Parts;
    bool prepareServer(QString* error);
    static bool prepareKeys(Parts& p, bool server, QString* error);
    static void openUsageRecord(Parts& p);
    std::unique_ptr<Parts> parts_;
    std::optional<Runtime> runtime_;
    DialLimitSettings dialLimits_;
    bool server_ = false;
    VolumeLimits volumeLimits_;
    bool limitsBlock_ = true;
    int idleMinutes_ = 0;
    quint16 securePort_ = 0;
};

}  // namespace kestro

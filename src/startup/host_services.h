#pragma once

#include "core/runtime.h"
#include "dialup/dial_limits.h"
#include "platform/http_service.h"
#include "platform/termination_signals.h"
#include "startup/settings_table.h"
#include "usage/volume_limits.h"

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
    // Reads the settings of the run's kind once (readSettings()) and hands them to the
    // services. `error` receives the message when a setting has a bad value or selects
    // something unusable.
    static std::unique_ptr<HostServices> create(const QStringList& arguments, bool headless,
                                                QString* error);
    ~HostServices();

    Runtime& runtime() { return *runtime_; }
    // The settings as read at the start; those the run's kind does not read keep the values of
    // Settings{}.
    const Settings& settings() const { return settings_; }
    // A server's dial limits from KESTRO_DIAL_LIMIT; the defaults for the other modes.
    const DialLimitSettings& dialLimits() const { return settings_.dialLimits; }
    // True for a server (the only mode that dials and records).
    bool isServer() const { return server_; }
    // A server's monthly volume limits (KESTRO_LIMITS), and whether a used-up one refuses
    // dials (KESTRO_LIMIT_ACTION=block, the default) or only warns.
    const VolumeLimits& volumeLimits() const { return settings_.volumeLimits; }
    bool limitsBlock() const { return settings_.limitsBlock; }
    // A server's idle time in minutes from KESTRO_IDLE_MINUTES; 0 (off) for the other modes.
    int idleMinutes() const { return settings_.idleMinutes; }
    // With a key (KESTRO_KEY_FILE): the secure port; 0 without one.
    quint16 securePort() const { return securePort_; }
    // Only the start-up composition asks for it; no layer above uses it.
    TerminationSignals& terminationSignals();
    // A server with KESTRO_WEB: its web port is open from the start on, and its requests go to
    // the handler set here (until one is set, they are dropped unanswered).
    bool webPortOpen() const;
    void setWebHandler(HttpService::Handler handler);
    // The secrets of KESTRO_KEY_FILE, newest first; none without a key.
    std::vector<QByteArray> keySecrets() const;

  private:
    HostServices();
    struct Parts;
    bool prepareServer(const Catalogue& msg, QString* error);
    void warnOfUnlistedLimits(const Catalogue& msg);
    bool prepareKeys(bool server, QString* error);
    void openUsageRecord();
    bool prepareWeb(const Catalogue& msg, QString* error);
    std::unique_ptr<Parts> parts_;
    std::optional<Runtime> runtime_;
    Settings settings_;
    bool server_ = false;
    quint16 securePort_ = 0;
};

}  // namespace kestro

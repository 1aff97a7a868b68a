/*
 * Builds the program's platform services and chooses how it displays. HostServices::create() first
 * does the steps that can fail, the backend and the endpoint configuration, and returns null with
 * an error text if one does. It then builds the wrappers around the backend and hands them to the
 * Runtime. prepareDisplay() has to run before the QApplication exists; in create() the headless
 * flag goes to the message box and decides whether the Runtime gets the trace.
 */
#include "platform/host_services.h"

#include "platform/backend_statistics.h"
#include "platform/host_system_info.h"
#include "platform/host_version.h"
#include "platform/local_window_directory.h"
#include "platform/process_launcher.h"
#include "platform/qt_message_box.h"
#include "platform/qt_settings_store.h"
#include "platform/qt_time_service.h"
#include "platform/ras_api.h"
#include "platform/sim_backend.h"
#include "platform/udp_endpoint.h"

#include <cstdio>
#include <cstdlib>

namespace kestro {

namespace {

// Every change of what the windows show, one line each on standard output, flushed at once.
class StdoutTrace : public TraceSink {
  public:
    void line(const QString& text) override {
        const QByteArray bytes = text.toLocal8Bit() + '\n';
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    }
};

// No handler, destructor or exit hook of the libraries runs any more. The window's setting
// and endpoint were taken care of when it was unloaded.
[[noreturn]] void endAtOnce(int status) {
    // _Exit() need not flush stdio buffers, so pending output could be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

bool prepareDisplay() {
    const bool noDisplay =
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool offscreen = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    // This also replaces another platform set there, such as "xcb", which could not start without
    // a display.
    if (noDisplay && !offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return noDisplay || offscreen;
}

// Members are destroyed in reverse order, so the objects built on the backend go before it, and
// the backend before the time service it was given.
struct HostServices::Parts {
    QtTimeService time;
    std::unique_ptr<QtMessageBox> messageBox;
    QtSettingsStore settings;
    LocalWindowDirectory windows;
    std::unique_ptr<HostSystemInfo> system;
    std::unique_ptr<RasBackend> backend;
    std::unique_ptr<RasApi> remoteAccess;
    std::unique_ptr<BackendStatistics> statistics;
    HostVersion version;
    std::unique_ptr<ProcessLauncher> launcher;
    EndpointConfig endpointConfig;
    StdoutTrace trace;
};

HostServices::HostServices() : parts_(std::make_unique<Parts>()) {}
HostServices::~HostServices() = default;

std::unique_ptr<HostServices> HostServices::create(const QStringList& arguments, bool headless,
                                                   QString* error) {
    std::unique_ptr<HostServices> host(new HostServices);
    Parts& p = *host->parts_;

    // The default applies only if the variable is unset; set but empty, it is refused below.
    const QString backendName = qEnvironmentVariable("KESTRO_RAS", QStringLiteral("sim"));
    if (backendName != QLatin1String("sim")) {
        if (error)
            *error = QStringLiteral("KESTRO_RAS names no known backend: ") + backendName;
        return nullptr;
    }
    p.backend = SimBackend::fromEnvironment(p.time);
    if (!p.backend) {
        if (error)
            *error = QStringLiteral("the phonebook named by KESTRO_PHONEBOOK cannot be read");
        return nullptr;
    }

    QString endpointError;
    p.endpointConfig = EndpointConfig::fromEnvironment(&endpointError);
    // Failure shows only in the text, so it is tested even when the caller passed no error
    // pointer.
    if (!endpointError.isEmpty()) {
        if (error)
            *error = endpointError;
        return nullptr;
    }

    p.messageBox = std::make_unique<QtMessageBox>(headless);
    p.system = std::make_unique<HostSystemInfo>(arguments);
    p.remoteAccess = std::make_unique<RasApi>(*p.backend);
    p.statistics = std::make_unique<BackendStatistics>(*p.backend);
    p.launcher = std::make_unique<ProcessLauncher>(*p.backend);

    // The factory captures its own copy, so each endpoint it makes gets the configuration without
    // reaching into Parts.
    const EndpointConfig config = p.endpointConfig;
    host->runtime_.emplace(Runtime{p.time, *p.messageBox, p.settings, p.windows, *p.launcher,
                                   *p.system, *p.remoteAccess, *p.statistics, p.version,
                                   [config] { return std::make_unique<UdpEndpoint>(config); },
                                   endAtOnce, headless ? &p.trace : nullptr});
    return host;
}

}  // namespace kestro

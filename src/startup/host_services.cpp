#include "startup/host_services.h"

#include "backends/backend_table.h"
#include "core/catalogue.h"
#include "platform/real_datagram_endpoint.h"
#include "platform/real_message_box.h"
#include "platform/real_settings_store.h"
#include "platform/real_system_info.h"
#include "platform/real_time_service.h"
#include "platform/real_window_directory.h"
#include "ras/backend_remote_access.h"
#include "ras/backend_statistics_registry.h"
#include "ras/dialer_launcher.h"
#include "ras/real_version_query.h"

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
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

bool prepareDisplay() {
    const bool noDisplay =
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool offscreen = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    if (noDisplay && !offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return noDisplay || offscreen;
}

struct HostServices::Parts {
    RealTimeService time;
    std::unique_ptr<RealMessageBox> messageBox;
    RealSettingsStore settings;
    RealWindowDirectory windows;
    std::unique_ptr<RealSystemInfo> system;
    std::unique_ptr<ConnectionBackend> backend;
    std::unique_ptr<BackendRemoteAccess> remoteAccess;
    std::unique_ptr<BackendStatisticsRegistry> statistics;
    RealVersionQuery version;
    std::unique_ptr<DialerLauncher> launcher;
    EndpointConfig endpointConfig;
    StdoutTrace trace;
};

HostServices::HostServices() : parts_(std::make_unique<Parts>()) {}
HostServices::~HostServices() = default;

std::unique_ptr<HostServices> HostServices::create(const QStringList& arguments, bool headless,
                                                   QString* error) {
    std::unique_ptr<HostServices> host(new HostServices);
    Parts& p = *host->parts_;

    const QString backendName = qEnvironmentVariable("KESTRO_RAS", QStringLiteral("sim"));
    const BackendKind* kind = findBackendKind(backendName);
    if (!kind) {
        if (error)
            *error = QStringLiteral("KESTRO_RAS names no known backend: ") + backendName;
        return nullptr;
    }
    BackendHost backendHost{p.time};
    BackendError backendError;
    p.backend = kind->create(backendHost, &backendError);
    if (!p.backend) {
        if (error && !backendError.unavailableBackend.isEmpty()) {
            // Before the program's values exist: the language by the same rule as Main's.
            RealSystemInfo system(arguments);
            *error = loadMessages(isEnglishLanguage(system.systemDefaultLangId()))
                         .txtBackendUnavailable.arg(backendError.unavailableBackend,
                                                    backendError.detail);
        } else if (error) {
            *error = backendError.detail;
        }
        return nullptr;
    }

    QString endpointError;
    p.endpointConfig = EndpointConfig::fromEnvironment(&endpointError);
    if (!endpointError.isEmpty()) {
        if (error)
            *error = endpointError;
        return nullptr;
    }

    p.messageBox = std::make_unique<RealMessageBox>(headless);
    p.system = std::make_unique<RealSystemInfo>(arguments);
    p.remoteAccess = std::make_unique<BackendRemoteAccess>(*p.backend);
    p.statistics = std::make_unique<BackendStatisticsRegistry>(*p.backend);
    p.launcher = std::make_unique<DialerLauncher>(*p.backend);

    const EndpointConfig config = p.endpointConfig;
    host->runtime_.emplace(
        Runtime{p.time, *p.messageBox, p.settings, p.windows, *p.launcher, *p.system,
                *p.remoteAccess, *p.statistics, p.version,
                [config] { return std::make_unique<RealDatagramEndpoint>(config); }, endAtOnce,
                headless ? &p.trace : nullptr});
    return host;
}

}  // namespace kestro

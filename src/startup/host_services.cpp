#include "startup/host_services.h"

#include "startup/web_setup.h"

#include "backends/backend_table.h"
#include "core/catalogue.h"
#include "dialup/idle_watch.h"
#include "platform/console_text.h"
#include "platform/real_datagram_endpoint.h"
#include "platform/real_host_resolver.h"
#include "platform/real_message_box.h"
#include "platform/real_network_interfaces.h"
#include "platform/real_settings_store.h"
#include "platform/real_system_info.h"
#include "platform/real_termination_signals.h"
#include "platform/real_time_service.h"
#include "platform/real_trace_sink.h"
#include "platform/real_window_directory.h"
#include "secure/real_dtls_endpoint.h"
#include "secure/secure_channel_report.h"
#include "startup/command_line.h"
#include "startup/key_command.h"
#include "startup/web_setup.h"
#include "usage/sqlite_usage_store.h"

#include <cstdio>
#include <cstdlib>

namespace kestro {

namespace {

// No handler, destructor or exit hook of the libraries runs any more. The window's setting
// and endpoint were taken care of when it was unloaded.
[[noreturn]] void endAtOnce(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The connection manager of a copy that is not a server: it knows nothing and dials nothing.
class NoBackend : public ConnectionBackend {
  public:
    QList<QByteArray> phonebookEntries() override { return {}; }
    QList<Connection> activeConnections() override { return {}; }
    std::optional<quint32> connectionState(quint32 /*handle*/) override { return std::nullopt; }
    void hangUp(quint32 /*handle*/) override {}
    void dial(const QByteArray& /*entryName*/) override {}
    std::optional<ByteCounters> byteCounters(quint32 /*handle*/) override { return std::nullopt; }
};

QString unavailableText(const Catalogue& msg, const BackendUnavailable& why) {
    switch (why.problem) {
        case BackendProblem::UnknownName:
            return msg.unknownBackendSetting.arg(why.detail);
        case BackendProblem::NoSystemBus:
            return msg.noSystemBus.arg(escapeControls(why.detail), escapeControls(why.busError));
        case BackendProblem::NoNetworkManager:
            return msg.noNetworkManager.arg(escapeControls(why.detail));
        case BackendProblem::NoPeersDirectory:
            return msg.noPeersDirectory.arg(why.detail);
        case BackendProblem::NoPppdProgram:
            return msg.noPppdProgram.arg(why.detail);
        case BackendProblem::None:
            break;
    }
    return msg.unknownBackendSetting.arg(why.detail);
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

namespace {

// The settings a run of this kind reads.
unsigned settingReadersOf(const Request& request) {
    if (request.problem != Request::Problem::None)
        return kOtherReads;
    switch (request.mode()) {
        case Request::Mode::Server:
            return kServerReads;
        case Request::Mode::Connect:
        case Request::Mode::Disconnect:
        case Request::Mode::Watch:
            return kClientReads;
        case Request::Mode::Close:
            break;
    }
    return kOtherReads;
}

// Makes the folder of the windows, where a server registers its window for /close and /close
// looks for it: a folder that another user made or can enter would hide the server from
// /close, or hand it to them. False, with the message in `error`, when it is not to be trusted.
bool prepareWindowFolder(RealWindowDirectory& windows, const Catalogue& msg, QString* error) {
    const PathVerdict verdict = windows.prepare();
    if (verdict.trusted())
        return true;
    const QString folder = escapeControls(windows.directory());
    if (error)
        *error = msg.runtimeFolderUnusable.arg(
            folder, pathFlawText(msg, folder, PathKind::Folder, verdict));
    return false;
}

void writeReportLine(const QString& line) {
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

struct HostServices::Parts {
    RealTimeService time;
    std::unique_ptr<RealMessageBox> messageBox;
    RealSettingsStore settings;
    RealWindowDirectory windows;
    std::unique_ptr<RealSystemInfo> system;
    std::unique_ptr<ConnectionBackend> backend;
    QString backendName;  // a server's KESTRO_RAS choice, e.g. "sim"
    EndpointConfig endpointConfig;
    RealTraceSink trace;  // every change of what the windows show, one line each
    RealTerminationSignals terminationSignals;
    RealNetworkInterfaces interfaces{time};
    RealHostResolver resolver;
    // With a key: the secure port's settings, and the report of the peers that fail its checks.
    std::optional<DtlsEndpointConfig> dtlsConfig;
    Catalogue reportMessages;
    std::unique_ptr<SecureChannelReport> secureReport;
    // A server's usage record; null when it is off or cannot be used.
    std::unique_ptr<SqliteUsageStore> usage;
    // A server's web port (KESTRO_WEB), and where its requests go.
    std::unique_ptr<HttpService> web;
    HttpService::Handler webHandler;
};

bool HostServices::prepareWeb(const Catalogue& msg, QString* error) {
    Parts& p = *parts_;
    p.web = openWebPort(
        settings_, msg,
        [&p](HttpExchange& exchange) {
            if (p.webHandler)
                p.webHandler(exchange);
            else
                exchange.drop();
        },
        error);
    return p.web != nullptr;
}

bool HostServices::webPortOpen() const {
    return parts_->web != nullptr;
}

void HostServices::setWebHandler(HttpService::Handler handler) {
    parts_->webHandler = std::move(handler);
}

std::vector<QByteArray> HostServices::keySecrets() const {
    std::vector<QByteArray> secrets;
    if (parts_->dtlsConfig) {
        for (const PresharedKey& key : parts_->dtlsConfig->keys)
            secrets.push_back(key.key);
    }
    return secrets;
}

// A server's usage record (KESTRO_USAGE_DB). One that cannot be opened is reported on
// standard error, and the server serves on without it.
void HostServices::openUsageRecord() {
    Parts& p = *parts_;
    const QString& path = settings_.usageDatabase;
    if (path.isEmpty())
        return;
    QString problem;
    std::optional<SqliteUsageStore::PathProblem> pathProblem;
    p.usage =
        SqliteUsageStore::open(path, SqliteUsageStore::Access::ReadWrite, &problem, &pathProblem);
    if (!p.usage) {
        const Catalogue msg = loadMessages(isEnglishLanguage(p.system->systemDefaultLangId()));
        const QString why = pathProblem ? pathFlawText(msg, escapeControls(pathProblem->path),
                                                       pathProblem->kind, pathProblem->verdict)
                                        : escapeControls(problem);
        writeReportLine(QStringLiteral("Kestro: ") +
                        msg.usageRecordUnusable.arg(escapeControls(path), why));
    }
}

// The keys of KESTRO_KEY_FILE: with a key, every message of this copy travels over the secure
// port (KESTRO_SECURE_PORT). False, with `error` set, when a key file cannot be used.
bool HostServices::prepareKeys(bool server, QString* error) {
    Parts& p = *parts_;
    p.reportMessages = loadMessages(isEnglishLanguage(p.system->systemDefaultLangId()));
    QString problem;
    const std::optional<std::vector<PresharedKey>> keys =
        loadKeys(settings_.keyFiles, p.reportMessages, &problem);
    if (!keys) {
        if (error)
            *error = problem;
        return false;
    }
    if (keys->empty())
        return true;
    DtlsEndpointConfig dtls;
    dtls.endpoint = EndpointConfig{settings_.securePort, settings_.bindAddresses};
    dtls.server = server;
    dtls.keys = *keys;
    p.dtlsConfig = dtls;
    if (server)
        p.secureReport =
            std::make_unique<SecureChannelReport>(p.time, p.reportMessages, writeReportLine);
    return true;
}

// A server's connection backend (KESTRO_RAS). A backend chosen by name that cannot serve here
// ends the start; KESTRO_RAS=auto names its choice on standard error.
bool HostServices::prepareServer(const Catalogue& msg, QString* error) {
    Parts& p = *parts_;
    BackendHost backendHost{p.time, settings_.backends};
    BackendChoice choice = chooseBackend(settings_.backend, backendHost);
    if (!choice.backend) {
        if (error)
            *error = unavailableText(msg, choice.why);
        return false;
    }
    if (choice.automatic) {
        const QByteArray line =
            "Kestro: " + msg.backendChosen.arg(QLatin1StringView(choice.kind->name)).toLocal8Bit() +
            '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
    p.backend = std::move(choice.backend);
    p.backendName = QString::fromLatin1(choice.kind->name);
    return true;
}

// A limit for an entry that the backend does not list limits nothing (a typo, or a name in
// other case): said at the start, one line each. Not an error: a profile may appear later.
void HostServices::warnOfUnlistedLimits(const Catalogue& msg) {
    for (const UnlistedLimit& limit :
         unlistedLimits(settings_.volumeLimits, parts_->backend->phonebookEntries())) {
        const QString entry = escapeControls(limit.entry);
        writeReportLine(
            QStringLiteral("Kestro: ") +
            (limit.sameButCase.isEmpty()
                 ? msg.limitEntryUnlisted.arg(entry)
                 : msg.limitEntryUnlistedButCase.arg(entry, escapeControls(limit.sameButCase))));
    }
}

HostServices::HostServices() : parts_(std::make_unique<Parts>()) {}
HostServices::~HostServices() = default;

TerminationSignals& HostServices::terminationSignals() {
    return parts_->terminationSignals;
}

std::unique_ptr<HostServices> HostServices::create(const QStringList& arguments, bool headless,
                                                   QString* error) {
    std::unique_ptr<HostServices> host(new HostServices);
    Parts& p = *host->parts_;

    p.system = std::make_unique<RealSystemInfo>(arguments);
    const Catalogue msg = loadMessages(isEnglishLanguage(p.system->systemDefaultLangId()));
    // Only a server dials; the other modes never look at the connection backend.
    const Request request = parseCommandLine(p.system->commandLine());
    const bool valid = request.problem == Request::Problem::None;
    const bool server = valid && request.mode() == Request::Mode::Server;
    host->server_ = server;
    SettingsReading reading = readSettings(environmentSetting, settingReadersOf(request), msg);
    if (!reading.settings) {
        if (error)
            *error = reading.problem;
        return nullptr;
    }
    host->settings_ = std::move(*reading.settings);
    if (server) {
        if (!host->prepareServer(msg, error))
            return nullptr;
        host->warnOfUnlistedLimits(msg);
    } else {
        p.backend = std::make_unique<NoBackend>();
    }

    if (valid && (server || request.mode() == Request::Mode::Close) &&
        !prepareWindowFolder(p.windows, msg, error))
        return nullptr;

    p.endpointConfig = EndpointConfig{host->settings_.port, host->settings_.bindAddresses};

    p.messageBox = std::make_unique<RealMessageBox>(headless);

    if (valid && request.mode() != Request::Mode::Close && !host->prepareKeys(server, error))
        return nullptr;
    if (server && host->settings_.web && !host->prepareWeb(msg, error))
        return nullptr;

    const EndpointConfig config = p.endpointConfig;
    std::function<std::unique_ptr<DatagramEndpoint>()> makeEndpoint = [config] {
        return std::make_unique<RealDatagramEndpoint>(config);
    };
    std::function<std::unique_ptr<DatagramEndpoint>()> makePlainEndpoint;
    if (p.dtlsConfig) {
        host->securePort_ = p.dtlsConfig->endpoint.port;
        const DtlsEndpointConfig dtls = *p.dtlsConfig;
        makeEndpoint = [dtls, &p] {
            auto endpoint = std::make_unique<RealDtlsEndpoint>(dtls, p.time);
            if (p.secureReport) {
                SecureChannelReport* report = p.secureReport.get();
                endpoint->onEvent = [report](const SecureChannelEvent& e) { report->count(e); };
            }
            return endpoint;
        };
        if (server)
            makePlainEndpoint = [config] { return std::make_unique<RealDatagramEndpoint>(config); };
    }
    if (server)
        host->openUsageRecord();
    host->runtime_.emplace(Runtime{p.time, *p.messageBox, p.settings, p.windows, *p.system,
                                   *p.backend, p.backendName, p.interfaces, p.resolver,
                                   makeEndpoint, endAtOnce, headless ? &p.trace : nullptr,
                                   makePlainEndpoint, p.usage.get()});
    return host;
}

}  // namespace kestro

/*
 * Decides what a started process does: print one answer and end, or run as a copy until its status
 * window unloads. answerInformationRequest works from the bare command line and gives an exit
 * status, or nullopt when no answer applies. runProgram builds the host's services, sets its hooks
 * on the copy, lets runMain do the start and enters the event loop if a status window is still
 * loaded. Some hooks hold references to runProgram's locals, so the order in which those are
 * declared matters.
 */
#include "startup/run.h"

#include "core/program.h"
#include "platform/console_text.h"
#include "platform/real_network_interfaces.h"
#include "platform/real_system_info.h"
#include "startup/command_line.h"
#include "startup/host_services.h"
#include "startup/key_command.h"
#include "startup/main_procedure.h"
#include "startup/pair_command.h"
#include "startup/settings_table.h"
#include "startup/termination.h"
#include "startup/web_setup.h"
#include "usage/sqlite_usage_store.h"
#include "usage/usage_command.h"
#include "web/web_front.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>

#include <cstdio>

namespace kestro {

namespace {

// The first IPv4 address of an interface that is not loopback: where a device of the network
// most likely reaches this host.
QString lanAddress() {
    // Interfaces are tried in the order they are read, and the first network of the first match
    // wins. A host with no such interface is shown by its name instead.
    for (const InterfaceFacts& facts : RealNetworkInterfaces::read()) {
        if (!facts.loopback && !facts.networks.empty())
            return QHostAddress(facts.networks.front().address).toString();
    }
    return QHostInfo::localHostName();
}

// Gives fflush's result, so 0 means the buffered bytes were handed over; answerPair turns another
// result on stdout into kExitFailure.
int writeOut(const QByteArray& bytes, std::FILE* stream) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    return std::fflush(stream);
}

std::optional<int> answerPair(const QStringList& arguments, const Catalogue& msg) {
    // Checks just the rows marked kPairReads, so a bad KESTRO_DIAL_LIMIT, which servers alone
    // read, does not stop the pairing answer.
    const SettingsReading reading = readSettings(environmentSetting, kPairReads, msg);
    if (!reading.settings) {
        writeOut(consoleLine(QStringLiteral("Kestro: ") + reading.problem), stderr);
        return kExitFailure;
    }
    const std::optional<PairCommandResult> pair =
        answerPairCommand(arguments, msg, *reading.settings, lanAddress());
    // Passed on by answerInformationRequest as its own nullopt, which means that nothing was
    // answered.
    if (!pair)
        return std::nullopt;
    if (pair->status != 0) {
        writeOut(consoleLine(QStringLiteral("Kestro: ") + pair->text), stderr);
        return pair->status;
    }
    return writeOut(pair->text.toLocal8Bit(), stdout) == 0 ? 0 : kExitFailure;
}

}  // namespace

// The requests are tried in a fixed order: key, pair, usage, then the information texts. The first
// that applies settles the exit status, and output that cannot be flushed to its stream turns a
// success into kExitFailure.
std::optional<int> answerInformationRequest(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // The language comes from the environment's locale, since no Program with its own catalogue
    // exists yet.
    const Catalogue msg =
        loadMessages(isEnglishLanguage(languageIdForLocale(messagesLocaleFromEnvironment())));
    // The day is taken in UTC, so the text passed on does not depend on the host's time zone.
    if (const std::optional<KeyCommandResult> key = answerKeyCommand(
            arguments, msg, QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd")))) {
        const QByteArray line = consoleLine(QStringLiteral("Kestro: ") + key->line);
        std::FILE* stream = key->status == 0 ? stdout : stderr;
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
        return std::fflush(stream) == 0 ? key->status : kExitFailure;
    }
    if (!arguments.isEmpty() && arguments.first() == QLatin1String("--pair"))
        return answerPair(arguments, msg);
    if (!arguments.isEmpty() && arguments.first() == QLatin1String("--usage")) {
        const SettingsReading reading = readSettings(environmentSetting, kUsageReportReads, msg);
        if (!reading.settings) {
            const QByteArray line = consoleLine(QStringLiteral("Kestro: ") + reading.problem);
            std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
            std::fflush(stderr);
            return kExitFailure;
        }
        // Qt SQL loads its SQLite driver as a plugin, which takes an application object.
        QCoreApplication app(argc, argv);
        // The report goes to stdout piece by piece through the callback, while the error text is
        // kept in the result and written after the report has ended.
        const UsageCommandResult usage = answerUsageCommand(
            arguments, msg,
            {QDateTime::currentDateTime(), reading.settings->usageDatabase,
             reading.settings->volumeLimits},
            [](QStringView text) {
                const QByteArray bytes = text.toLocal8Bit();
                std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
            });
        const QByteArray err = usage.err.toLocal8Bit();
        std::fwrite(err.constData(), 1, static_cast<size_t>(err.size()), stderr);
        // The command's own status counts only when both streams flush; a failed stdout gives
        // kExitFailure without trying stderr.
        return std::fflush(stdout) == 0 && std::fflush(stderr) == 0 ? usage.status : kExitFailure;
    }
    const std::optional<QString> text = informationText(arguments, msg);
    if (!text)
        return std::nullopt;
    const QByteArray bytes = text->toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

// Order matters here: services first, then the copy and its hooks, then the termination watch,
// then runMain. Hooks set after runMain would miss whatever the start has already done.
int runProgram(QApplication& app, bool headless) {
    QString error;
    const std::unique_ptr<HostServices> host =
        HostServices::create(app.arguments().mid(1), headless, &error);
    if (!host) {
        std::fprintf(stderr, "Kestro: %s\n", qPrintable(error));
        return kExitFailure;
    }

    // The program lives while its status window is loaded, visible or not.
    app.setQuitOnLastWindowClosed(false);
    // Declared after host and therefore destroyed before it, because the copy works on the runtime
    // that host owns.
    Copy copy(host->runtime());
    copy.headless = headless;
    copy.securePort = host->securePort();
    copy.bindAddresses = host->settings().bindAddresses;
    copy.program.port = host->settings().port;
    // After the copy, so that it goes before the server whose operations it calls.
    std::unique_ptr<WebFront> web;
    // Captures host and web by reference, which holds as long as the copy does not call it after
    // runProgram has returned.
    copy.composeServer = [&host, &web](ServerSession& server) {
        server.serving.allow = host->settings().allow;
        UplinkServer& operations = server.uplinkServer;
        operations.dialLimiter.setSettings(host->dialLimits());
        operations.enableIdleHangUp(host->idleMinutes());
        Runtime& rt = host->runtime();
        operations.attachUsageRecorder(
            std::make_unique<UsageRecorder>(rt.time, operations.lineMeter, rt.usage,
                                            host->volumeLimits(), rt.backendName),
            host->limitsBlock());
        // Flushed line by line, so a report shows at once even when stderr is redirected to a
        // buffered target.
        server.admission.onReport = [](const QString& line) {
            const QByteArray bytes = line.toLocal8Bit() + '\n';
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
            std::fflush(stderr);
        };
        if (host->webPortOpen()) {
            // The front is stored before the handler is set, because the handler dereferences web
            // without testing it.
            web = composeWebFront(server, host->settings(), host->keySecrets());
            host->setWebHandler([&web](HttpExchange& exchange) { web->handle(exchange); });
        }
    };
    copy.composeSession = [](Session& session) {
        // The exit is posted, not called: QCoreApplication::exit does nothing while no event loop
        // runs, and a queued call waits until one does. It also lets the unloading finish first.
        session.onStatusWindowUnloaded = [] {
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        };
    };
    copy.link.nestedDispatch().onDropped = [](quint64 count) {
        std::fprintf(stderr, "kestro: %llu datagrams dropped, too many were waiting\n",
                     static_cast<unsigned long long>(count));
        std::fflush(stderr);
    };

    // Installed before runMain, so that a request to end also works during the start and inside
    // its waits.
    endOnTerminationRequest(host->terminationSignals(), copy);

    // A status means that the run is already over; nullopt means that it may go on in the event
    // loop.
    if (const std::optional<int> status = runMain(copy))
        return *status;
    // The window may be gone again by now, or never have been loaded. The loop is entered only
    // with a loaded window, since its unloading is what posts the exit.
    const Session* session = copy.session();
    if (session == nullptr || !session->statusWindowLoaded())
        return 0;
    return app.exec();
}

}  // namespace kestro

#include "startup/run.h"

#include "core/program.h"
#include "platform/real_termination_signals.h"
#include "protocol/dispatcher.h"
#include "protocol/session.h"
#include "protocol/watch_client.h"
#include "startup/host_services.h"
#include "startup/main_procedure.h"

#include <QApplication>

#include <cstdio>

namespace kestro {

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
    Program program(host->runtime());
    Session session(program);
    session.setDatagramHandler(
        [&session](const Datagram& datagram) { dispatchDatagram(session, datagram); });
    session.onStatusWindowUnloaded = [] {
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };

    if (const std::optional<int> status = runMain(session))
        return *status;
    if (!session.statusWindowLoaded())
        return 0;
    // A watch client ends on SIGTERM and SIGINT as on Quit, saying "unwatch" first.
    RealTerminationSignals stopSignals;
    if (session.watchClient) {
        stopSignals.watch([&session](int /*signal*/) {
            if (session.watchClient)
                session.watchClient->stop();
        });
    }
    return app.exec();
}

}  // namespace kestro

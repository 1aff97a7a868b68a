#include "startup/run.h"

#include "platform/host_services.h"
#include "startup/main_procedure.h"
#include "startup/program.h"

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
    program.onStatusWindowUnloaded = [] {
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };

    if (const std::optional<int> status = runMain(program))
        return *status;
    if (!program.statusWindowLoaded())
        return 0;
    return app.exec();
}

}  // namespace kestro

#include "startup/run.h"

#include "core/program.h"
#include "protocol/dispatcher.h"
#include "protocol/session.h"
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
    session.nestedDispatch().onDropped = [](quint64 count) {
        std::fprintf(stderr, "kestro: %llu datagrams dropped, too many were waiting\n",
                     static_cast<unsigned long long>(count));
        std::fflush(stderr);
    };
    session.onStatusWindowUnloaded = [] {
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };

    if (const std::optional<int> status = runMain(session))
        return *status;
    if (!session.statusWindowLoaded())
        return 0;
    return app.exec();
}

}  // namespace kestro

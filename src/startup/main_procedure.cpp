#include "startup/main_procedure.h"

#include "protocol/message_set.h"
#include "startup/command_line.h"
#include "startup/program.h"
#include "startup/wait.h"
#include "ui/status_window.h"

namespace kestro {

namespace {

QString portInUseText(const Program& program, const QString& host) {
    return host + (program.isEnglish ? QStringLiteral(" is already in use!")
                                     : QStringLiteral(" wird bereits verwendet!"));
}

QString portDeniedText(const Program& program) {
    const QString port = QString::fromLocal8Bit(qgetenv("KESTRO_PORT"));
    const QString shown = port.isEmpty() ? QStringLiteral("80") : port;
    if (program.isEnglish) {
        return QStringLiteral("Port ") + shown +
               QStringLiteral(
                   " cannot be opened: permission denied. Allow this program to bind "
                   "privileged ports (capability cap_net_bind_service), or set "
                   "KESTRO_PORT to the same free port above 1023 on both ends.");
    }
    return QStringLiteral("Port ") + shown +
           QStringLiteral(
               " kann nicht ge\u00f6ffnet werden: Zugriff verweigert. Erlauben Sie "
               "diesem Programm, privilegierte Ports zu belegen (Capability "
               "cap_net_bind_service), oder setzen Sie KESTRO_PORT auf beiden Seiten "
               "auf denselben freien Port \u00fcber 1023.");
}

QString requestNotSentText(const Program& program, const QString& host, int error) {
    if (program.isEnglish) {
        return QStringLiteral("The request could not be sent to ") + host +
               QStringLiteral(" (error ") + QString::number(error) + ')';
    }
    return QStringLiteral("Die Anfrage konnte nicht an ") + host +
           QStringLiteral(" gesendet werden (Fehler ") + QString::number(error) + ')';
}

// Sends the request of a client's ending; a failure ends the program with a message.
std::optional<int> sendRequest(Program& program, const QString& host, const QString& text) {
    const int error = program.statusWindow().endpoint().send(toWire(text));
    if (error == SocketError::None)
        return std::nullopt;
    program.rt.messageBox.show(requestNotSentText(program, host, error), MessageIcon::Critical);
    program.closeStatusWindow();
    return kExitFailure;
}

std::optional<int> closeServer(Program& program) {
    WindowDirectory& windows = program.rt.windows;
    const QString handle = windows.findWindow(StatusWindow::kServerTitle);
    std::optional<int> result;
    if (handle.isEmpty() || !windows.postClose(handle)) {
        program.rt.messageBox.show(QStringLiteral("Close ") + program.msg.msgFailed,
                                   MessageIcon::Exclamation);
        result = kExitFailure;
    }
    program.closeStatusWindow();
    return result ? result : 0;
}

}  // namespace

std::optional<int> runMain(Program& program) {
    Runtime& rt = program.rt;
    program.isEnglish = isEnglishLanguage(rt.system.systemDefaultLangId());
    program.msg = loadMessages(program.isEnglish);

    const Request request = parseCommandLine(rt.system.commandLine());
    switch (request.problem) {
        case Request::Problem::MissingParam:
            rt.messageBox.show(program.msg.msgMissingParam, MessageIcon::Critical);
            return kExitFailure;
        case Request::Problem::TooManyParams:
            rt.messageBox.show(program.msg.msgTooManyParams, MessageIcon::Critical);
            return kExitFailure;
        case Request::Problem::None:
            break;
    }
    const Request::Mode mode = request.mode();
    const QString& host = request.host;

    if (mode == Request::Mode::Close)
        return closeServer(program);

    // Handshake. The first send binds the endpoint; from then on it receives.
    StatusWindow& window = program.statusWindow();
    window.endpoint().setRemoteHost(host);
    window.setServerAddressText(host);
    const int pingError = window.endpoint().send(toWire(kPing));
    if (pingError == SocketError::AddressInUse || pingError == SocketError::AccessDenied) {
        rt.messageBox.show(pingError == SocketError::AddressInUse ? portInUseText(program, host)
                                                                  : portDeniedText(program),
                           MessageIcon::Critical);
        program.closeStatusWindow();
        // A server that cannot receive would serve nothing and only hold the server title.
        if (mode == Request::Mode::Server)
            return kExitFailure;
    }

    waitUntil(rt.time, kHandshakeWaitMs, [&program] { return program.serverReady; });
    if (!program.serverReady && mode != Request::Mode::Server) {
        rt.messageBox.show(QStringLiteral("Kestro-Server ") + host + program.msg.msgNotReady,
                           MessageIcon::Exclamation);
        program.closeStatusWindow();
        return kExitFailure;
    }
    program.serverReady = false;

    switch (mode) {
        case Request::Mode::Server: {
            StatusWindow& server = program.statusWindow();
            server.setTitle(StatusWindow::kServerTitle);
            server.hide();
            program.ipFilter = host;
            return std::nullopt;
        }
        case Request::Mode::Disconnect: {
            StatusWindow& client = program.statusWindow();
            client.setUpperText(program.msg.msgDisconnecting);
            client.setLowerText(QString());
            client.showAndFocusOk();
            return sendRequest(program, host, kDisconnectRequest);
        }
        case Request::Mode::Connect:
            return sendRequest(program, host, kConnectPrefix + request.action);
        case Request::Mode::Close:
            break;
    }
    return std::nullopt;
}

}  // namespace kestro

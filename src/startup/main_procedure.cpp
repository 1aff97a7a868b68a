#include "startup/main_procedure.h"

#include "client/client_dispatcher.h"
#include "client/client_verdict.h"
#include "client/watch_client.h"
#include "core/wait.h"
#include "platform/address_text.h"
#include "platform/console_text.h"
#include "startup/command_line.h"
#include "startup/settings_table.h"
#include "ui/status_window.h"
#include "wire/keyed_plain_port.h"
#include "wire/message_set.h"
#include "wire/server_dispatcher.h"

#include <QHostAddress>
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

namespace kestro {

namespace {

// A local port that a copy could not hold: the bind's error, the port and its setting.
struct PortFailure {
    int error = SocketError::None;
    quint16 port = 0;
    QLatin1StringView setting;
};

// Why the port could not be held, naming the port, the address and the settings that chose
// them, so that the user knows what to change.
QString portFailureText(const Copy& copy, const PortFailure& failure) {
    const Catalogue& msg = copy.program.msg;
    const QString port = QString::number(failure.port);
    const QString setting(failure.setting);
    QStringList addresses;
    for (const QHostAddress& bound : copy.bindAddresses)
        addresses << addressText(bound);
    const QString address = addresses.isEmpty() ? QStringLiteral("::") : addresses.join(u',');
    switch (failure.error) {
        case SocketError::AddressInUse:
            return msg.portInUse.arg(port, setting);
        case SocketError::AccessDenied:
            return msg.portDenied.arg(port, setting);
        case SocketError::AddressNotAvailable:
            return msg.bindAddressMissing.arg(QString(kBindSetting), address);
        default:
            break;
    }
    return msg.portNotOpened.arg(port, setting, address, QString(kBindSetting),
                                 QString::number(failure.error));
}

// The first local port of the copy that it could not hold, after the handshake's first send
// has bound its endpoint: a keyed copy's endpoint holds the secure port, a plain one's the
// plain port; a keyed server's plain port is bound here as well.
std::optional<PortFailure> bindPorts(Copy& copy, const QString& host) {
    Session& session = *copy.session();
    const bool keyed = copy.securePort != 0;
    if (const int error = session.endpoint().bindError(); error != SocketError::None) {
        return PortFailure{error, keyed ? copy.securePort : copy.program.port,
                           keyed ? kSecurePortSetting : kPortSetting};
    }
    // A keyed server also holds the plain port, where it tells clients without the key so.
    if (KeyedPlainPort* plain = copy.server ? copy.server->plainPort() : nullptr) {
        if (const int error = plain->open(host); error != SocketError::None)
            return PortFailure{error, copy.program.port, kPortSetting};
    }
    return std::nullopt;
}

// Sends the request of a client's ending; a failure ends the program with a message.
std::optional<int> sendRequest(ClientSession& session, const QString& host, const QString& text) {
    const int error = session.endpoint().send(toWire(text));
    if (error == SocketError::None)
        return std::nullopt;
    Program& program = session.program;
    program.rt.messageBox.show(program.msg.requestNotSent.arg(host, QString::number(error)),
                               MessageIcon::Critical);
    session.closeStatusWindow();
    return kExitFailure;
}

// A client's request; without a display the client then waits for the final answer by itself.
std::optional<int> sendClientRequest(ClientSession& session, const QString& host,
                                     ClientRequest request, const QString& text) {
    if (std::optional<int> status = sendRequest(session, host, text))
        return status;
    if (session.headless)
        awaitFinalAnswer(session, std::move(request));
    return std::nullopt;
}

// The addresses a client tries for its server, in order, as the endpoint writes senders (so that
// replies are told by them): a literal's own, never looked up, or a name's in the resolver's
// order. None when the name was not found or has no address, and for text that is neither.
std::vector<QString> serverAddresses(Runtime& rt, const QString& host) {
    if (const std::optional<QHostAddress> literal = parseAddressLiteral(host))
        return {addressText(*literal)};
    if (!isHostName(host))
        return {};
    std::optional<std::vector<QHostAddress>> found;
    const std::unique_ptr<HostLookup> lookup = rt.resolver.lookUp(
        host, [&found](const std::vector<QHostAddress>& addresses) { found = addresses; });
    waitUntil(rt.time, kNameLookupLimitMs, [&found] { return found.has_value(); });
    std::vector<QString> texts;
    for (const QHostAddress& address : found.value_or(std::vector<QHostAddress>{})) {
        const QString text = addressText(address);
        if (std::find(texts.begin(), texts.end(), text) == texts.end())
            texts.push_back(text);
    }
    return texts;
}

// What a client asks for, as the server will read it back from the request's datagram.
ClientRequest clientRequestOf(const Request& request) {
    if (request.mode() == Request::Mode::Disconnect)
        return {ClientRequest::Mode::Disconnect, {}};
    return {ClientRequest::Mode::Connect,
            payloadFrom(fromWire(toWire(kConnectPrefix + request.entry)), 9)};
}

// A client whose status window a result from its server closed before the request went out
// ends there, sending nothing more: with the verdict of that result when it would have been a
// final answer to the request, otherwise as a closed window ends a program.
int endClosedBeforeRequest(const ClientSession& session, const Request& request) {
    if (request.mode() == Request::Mode::Watch)
        return 0;
    return clientVerdict(clientRequestOf(request), session.lastReply, builtInCatalogues())
        .value_or(0);
}

// Why the server did not answer the handshake: for a keyed client, the secure session's
// failure, or no answer on the secure port at all.
QString notReadyText(ClientSession& session, const QString& host) {
    const Program& program = session.program;
    const DatagramEndpoint& endpoint = session.endpoint();
    const QString port = QString::number(session.securePort);
    switch (endpoint.sessionState()) {
        case SessionState::Failed:
            return program.msg.noSecureSession.arg(host, port,
                                                   escapeControls(endpoint.sessionProblem()));
        case SessionState::Negotiating:
            return program.msg.secureHandshakeUnfinished.arg(host, port);
        case SessionState::Opening:
            return program.msg.noKeyedServer.arg(host, port);
        case SessionState::None:
        case SessionState::Open:
            break;
    }
    return QStringLiteral("Kestro-Server ") + host + program.msg.notReadySuffix;
}

std::optional<int> closeServer(Program& program) {
    WindowDirectory& windows = program.rt.windows;
    const QString handle = windows.findWindow(StatusWindow::kServerTitle);
    std::optional<int> result;
    if (handle.isEmpty() || !windows.postClose(handle)) {
        program.rt.messageBox.show(QStringLiteral("Close ") + program.msg.failedSuffix,
                                   MessageIcon::Exclamation);
        result = kExitFailure;
    }
    return result ? result : 0;
}

// Watch mode after the handshake: get a token, subscribe and ask for the phonebook; a server
// that has not answered "watch" in time does not know this watch mode (or has no room left).
std::optional<int> startWatching(ClientSession& session, const QString& host) {
    Program& program = session.program;
    Runtime& rt = program.rt;
    session.watchClient = std::make_unique<WatchClient>(session, host);
    WatchClient& client = *session.watchClient;
    session.onCanClose = [&client] { client.leave(); };
    client.start();
    // A server that needs a key, which this copy lacks, says so in a "message:".
    waitUntil(rt.time, kHandshakeWaitMs,
              [&client, &session] { return client.answered() || !session.lastReply.isEmpty(); });
    if (!client.answered() && session.lastReply.startsWith(kMessagePrefix)) {
        client.abandon();
        session.closeStatusWindow();
        return kExitFailure;
    }
    if (!client.answered()) {
        client.abandon();
        rt.messageBox.show(
            QStringLiteral("Kestro-Server ") + host + program.msg.watchUnsupportedSuffix,
            MessageIcon::Exclamation);
        session.closeStatusWindow();
        return kExitFailure;
    }
    if (!rt.trace)
        client.setView(std::make_unique<WatchView>(program.msg, trayAvailable(),
                                                   QStringLiteral("Kestro - ") + host));
    return std::nullopt;
}

// The side the command line chose, with its dispatcher on the link and what the start-up
// composes into it. False when the server's prefix cannot begin an address: it would silently
// serve everyone or no one.
bool makeSession(Copy& copy, const Request& request) {
    Program& program = copy.program;
    if (request.mode() == Request::Mode::Server) {
        if (const std::optional<QString> prefix = request.serverPrefix();
            prefix && !isAddressPrefix(prefix->toLower())) {
            program.rt.messageBox.show(program.msg.badAddressPrefix.arg(*prefix),
                                       MessageIcon::Critical);
            return false;
        }
        copy.server = std::make_unique<ServerSession>(program, copy.link);
        ServerSession& server = *copy.server;
        // Senders are written in lower case; "FD00:" means what "fd00:" does.
        server.serving.ipFilter = request.host.toLower();
        copy.link.setHandler(
            [&server](const Datagram& datagram) { dispatchServerDatagram(server, datagram); });
        if (copy.composeServer)
            copy.composeServer(server);
    } else {
        copy.client = std::make_unique<ClientSession>(program, copy.link);
        ClientSession& client = *copy.client;
        client.headless = copy.headless;
        client.securePort = copy.securePort;
        copy.link.setHandler(
            [&client](const Datagram& datagram) { dispatchClientDatagram(client, datagram); });
    }
    if (copy.composeSession)
        copy.composeSession(*copy.session());
    return true;
}

// A client's handshake: the status window shows the server as given; each of its addresses in
// turn gets "ping" and up to kHandshakeWaitMs for "ready" (a keyed client's endpoint opens a
// secure session with each), and the first that answers is the server from then on. The first
// send binds the endpoint. Returns the exit status when the client ends here.
std::optional<int> clientHandshake(Copy& copy, const Request& request) {
    ClientSession& client = *copy.client;
    Runtime& rt = copy.program.rt;
    const QString& host = request.host;
    client.statusWindow().setServerAddressText(host);
    const std::vector<QString> addresses = serverAddresses(rt, host);
    if (addresses.empty()) {
        rt.messageBox.show(copy.program.msg.nameNotFound.arg(host), MessageIcon::Critical);
        client.closeStatusWindow();
        return kExitFailure;
    }
    bool firstSend = true;
    for (const QString& address : addresses) {
        // A port that could not be held closed the window: nothing can answer any more.
        if (!firstSend && !client.statusWindowLoaded())
            break;
        client.serverIp = address;
        client.endpoint().setRemoteHost(address);
        client.endpoint().send(toWire(kPing));
        if (std::exchange(firstSend, false)) {
            if (const std::optional<PortFailure> failure = bindPorts(copy, host)) {
                rt.messageBox.show(portFailureText(copy, *failure), MessageIcon::Critical);
                client.closeStatusWindow();
            }
        }
        const bool loadedForTry = client.statusWindowLoaded();
        waitUntil(rt.time, kHandshakeWaitMs, [&client] {
            return client.readyHeard || (client.statusWindowLoaded() &&
                                         client.endpoint().sessionState() == SessionState::Failed);
        });
        if (loadedForTry && !client.statusWindowLoaded())
            return endClosedBeforeRequest(client, request);
        if (client.readyHeard)
            break;
    }
    if (!client.readyHeard) {
        rt.messageBox.show(notReadyText(client, host), MessageIcon::Exclamation);
        client.closeStatusWindow();
        return kExitFailure;
    }
    client.readyHeard = false;
    return std::nullopt;
}

// A server's handshake: the first send binds the endpoint (and a keyed server's plain port),
// and from then on it receives; then it waits the full kHandshakeWaitMs for "ready" unless it
// hears itself. Returns the exit status when the copy ends here.
std::optional<int> serverHandshake(Copy& copy, const Request& request) {
    Runtime& rt = copy.program.rt;
    ServerSession& server = *copy.server;
    const QString& host = request.host;

    StatusWindow& window = server.statusWindow();
    server.endpoint().setRemoteHost(host);
    window.setServerAddressText(host);
    server.endpoint().send(toWire(kPing));
    if (const std::optional<PortFailure> failure = bindPorts(copy, host)) {
        rt.messageBox.show(portFailureText(copy, *failure), MessageIcon::Critical);
        server.closeStatusWindow();
        // A server that cannot receive would serve nothing and only hold the server title.
        return kExitFailure;
    }

    // A server that holds its port serves from then on (requests are served in the handshake's
    // wait): its record closes what a previous run left open and records what is up. Not before
    // the port is held: a second copy must not close the sessions of the one that runs.
    if (UsageRecorder* record = server.uplinkServer.usageRecorder())
        record->start();

    waitUntil(rt.time, kHandshakeWaitMs, [&server] { return server.readyHeard; });
    server.readyHeard = false;
    return std::nullopt;
}

}  // namespace

Copy::Copy(Runtime& runtime)
    : program(runtime), link([&runtime] { return runtime.makeEndpoint(); }) {}

Session* Copy::session() {
    if (server)
        return server.get();
    return client.get();
}

std::optional<int> runMain(Copy& copy) {
    Program& program = copy.program;
    Runtime& rt = program.rt;
    program.isEnglish = isEnglishLanguage(rt.system.systemDefaultLangId());
    program.msg = loadMessages(program.isEnglish);

    const Request request = parseCommandLine(rt.system.commandLine());
    switch (request.problem) {
        case Request::Problem::MissingParam:
            rt.messageBox.show(program.msg.missingParameter, MessageIcon::Critical);
            return kExitFailure;
        case Request::Problem::TooManyParams:
            rt.messageBox.show(program.msg.tooManyParameters, MessageIcon::Critical);
            return kExitFailure;
        case Request::Problem::None:
            break;
    }
    const Request::Mode mode = request.mode();
    const QString& host = request.host;

    if (mode == Request::Mode::Close)
        return closeServer(program);
    // The side, its prefix and its dispatcher hold from the first datagram on: the handshake's
    // wait already dispatches.
    if (!makeSession(copy, request))
        return kExitFailure;
    if (const std::optional<int> status =
            copy.server ? serverHandshake(copy, request) : clientHandshake(copy, request))
        return status;

    if (copy.server) {
        StatusWindow& server = copy.server->statusWindow();
        server.setTitle(StatusWindow::kServerTitle);
        server.hide();
        return std::nullopt;
    }
    ClientSession& client = *copy.client;
    switch (mode) {
        case Request::Mode::Disconnect: {
            StatusWindow& window = client.statusWindow();
            window.setUpperText(program.msg.disconnecting);
            window.setLowerText(QString());
            window.showAndFocusOk();
            return sendClientRequest(client, host, clientRequestOf(request), kDisconnectRequest);
        }
        case Request::Mode::Connect:
            return sendClientRequest(client, host, clientRequestOf(request),
                                     kConnectPrefix + request.entry);
        case Request::Mode::Watch:
            return startWatching(client, host);
        case Request::Mode::Server:
        case Request::Mode::Close:
            break;
    }
    return std::nullopt;
}

}  // namespace kestro

#pragma once

#include "core/program.h"
#include "platform/datagram_endpoint.h"
#include "protocol/admission_gate.h"
#include "protocol/nested_dispatch.h"
#include "server/uplink_server.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestro {

class KeyedPlainPort;
class StatusWindow;
class WatchClient;
class WatchService;
struct AwaitedAnswer;

// The protocol's view of one run: the program-wide values, the datagram endpoint and the
// status window, which every mode but close loads and whose unload closes the endpoint.
class Session {
  public:
    explicit Session(Program& program);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Program& program;

    // Whom the server acts for; every datagram passes it first.
    AdmissionGate admission{program};

    // The server's operations and state, which the dispatcher serves as the datagram front.
    UplinkServer uplinkServer{program};

    // Every datagram the endpoint receives goes to `handler`, nested no deeper than
    // NestedDispatch allows. Set once, before the status window is first loaded; the start-up
    // hands the dispatcher in here.
    void setDatagramHandler(std::function<void(const Datagram&)> handler);

    // The bound on nested dispatch: depth, waiting datagrams, the count of dropped ones, and
    // the report of each burst of drops (NestedDispatch::onDropped).
    NestedDispatch& nestedDispatch() { return nested_; }

    // The status window, loaded (with its load steps and a fresh endpoint) on first use.
    StatusWindow& statusWindow();
    bool statusWindowLoaded() const;
    // Unloads the status window with its unload steps; no effect when it is not loaded.
    void closeStatusWindow();

    // The endpoint of the loaded status window; loads the window when needed.
    DatagramEndpoint& endpoint();
    // Closes the endpoint for good; datagrams that still wait for dispatch are dropped with it.
    void closeEndpoint();

    // Sends `text` as one datagram to `ip`, from the local address `localIp` (where the
    // request arrived; empty: the host's choice); dropped once the endpoint has been closed.
    void reply(const QString& ip, const QString& text, const QString& localIp);

    // Runs after the status window has been unloaded, whatever unloaded it.
    std::function<void()> onStatusWindowUnloaded;

    // Runs when "canclos" arrives, before the status window is unloaded and the program ends.
    std::function<void()> onCanClose;

    // A keyed server's plain port, opened with the status window's endpoint; null otherwise.
    KeyedPlainPort* plainPort() { return plainPort_.get(); }

    // The server's watchers, made on first use; they hear of the server's changes from then on.
    WatchService& watchService();

    // The watch mode's client; set only in that mode.
    std::unique_ptr<WatchClient> watchClient;

    // An automatic close that is counting down (client).
    bool autoCloseWaiting = false;
    // An open incorrect-command box; the ones not shown while it is open, or in the quiet
    // time after it closed (monotonic milliseconds), are counted.
    bool incorrectCommandBoxOpen = false;
    std::optional<qint64> incorrectCommandBoxClosedMs;
    quint64 incorrectCommandsNotShown = 0;

    // Datagrams dropped unread by their role, counted and never shown or logged one by one: a
    // client's datagrams from any sender but its server, and what only a client should receive
    // ("canclos", results, watch notices) arriving at a server.
    quint64 datagramsFromOthersIgnored = 0;
    quint64 clientRepliesIgnored = 0;
    // The latest "message" or "status:" a client showed, whole: what closed the status window
    // when a result closed it.
    QString lastReply;

    // Set while a headless client waits for the final answer to its request (client_verdict.h).
    std::unique_ptr<AwaitedAnswer> awaitedAnswer;

  private:
    std::function<void(const Datagram&)> datagramHandler_;
    NestedDispatch nested_;
    std::unique_ptr<DatagramEndpoint> endpoint_;
    // Endpoints of windows unloaded earlier. A handler of one may still be running further up
    // the stack, so they are kept until a reload that happens outside any dispatch.
    std::vector<std::unique_ptr<DatagramEndpoint>> retiredEndpoints_;
    QPointer<StatusWindow> window_;
    std::unique_ptr<WatchService> watchService_;
    std::unique_ptr<KeyedPlainPort> plainPort_;
};

}  // namespace kestro

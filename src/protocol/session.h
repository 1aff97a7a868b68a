#pragma once

#include "core/program.h"
#include "dialup/dial_limits.h"
#include "dialup/failure_reports.h"
#include "dialup/idle_watch.h"
#include "dialup/line_meter.h"
#include "dialup/usage_recorder.h"
#include "platform/datagram_endpoint.h"
#include "protocol/admission_gate.h"
#include "protocol/nested_dispatch.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestro {

class DialProgress;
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

    // The server's watchers, made on first use.
    WatchService& watchService();
    // Tells the watchers of a change of the uplink, if anyone watches; the server's own dial
    // and hang-up call it so that their changes reach the watchers as they happen.
    void noticeUplinkChanges();
    // Sends `text` to every watcher, if anyone watches: the server's notices that are no state
    // (WatchService::tellAll, within its bound of notices per second).
    void tellWatchers(const QString& text);

    // The watch mode's client; set only in that mode.
    std::unique_ptr<WatchClient> watchClient;

    // One of each at a time, however many requests arrive nested in the waits:
    // the entry of the connect request whose dial is being served (server),
    std::optional<QString> entryBeingDialed;
    // what that dial has shown so far, through which each change that the backend announces is
    // looked at,
    DialProgress* dialProgress = nullptr;
    // a hang-up during that dial: the dial ends at its next event pass, as failed (server),
    bool dialCancelled = false;
    // and the dials served so far, which tells one dial from the next.
    quint64 dialsStarted = 0;
    // an automatic close that is counting down (client),
    bool autoCloseWaiting = false;
    // an open incorrect-command box; the ones not shown while it is open, or in the quiet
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

    // The server's dial limits and backoff (KESTRO_DIAL_LIMIT; the start-up sets them), and its
    // reports of failed dials to the local user, repeats counted.
    DialLimiter dialLimiter;
    FailureReports failureReports;

    // The one reading of line activity, which the usage record, the idle hang-up and the
    // hang-up check share.
    LineMeter lineMeter{program.rt.time, program.rt.backend};

    // A server's usage record and volume limits; the start-up sets it for a server only
    // (attachUsageRecorder). It stops, writing what is open, when the status window unloads.
    std::unique_ptr<UsageRecorder> usageRecorder;
    // KESTRO_LIMIT_ACTION: true (block) refuses a dial of an entry whose volume is used up.
    bool usageLimitsBlock = true;

    // A server's idle hang-up (KESTRO_IDLE_MINUTES; server_requests.h enableIdleHangUp sets it),
    // which watches the connection a connect request brought up; null when it is off.
    std::unique_ptr<IdleWatch> idleWatch;

    // Set while a headless client waits for the final answer to its request (client_verdict.h).
    std::unique_ptr<AwaitedAnswer> awaitedAnswer;

  private:
    // The connection backend announced a change: the dial being served and the watchers
    // look at it now.
    void onConnectionsChanged();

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

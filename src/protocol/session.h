#pragma once

#include "core/program.h"
#include "platform/datagram_endpoint.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace kestro {

class StatusWindow;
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

    // Every datagram the endpoint receives goes to `handler`. Set once, before the status
    // window is first loaded; the start-up hands the dispatcher in here.
    void setDatagramHandler(std::function<void(const Datagram&)> handler);

    // The status window, loaded (with its load steps and a fresh endpoint) on first use.
    StatusWindow& statusWindow();
    bool statusWindowLoaded() const;
    // Unloads the status window with its unload steps; no effect when it is not loaded.
    void closeStatusWindow();

    // The endpoint of the loaded status window; loads the window when needed.
    DatagramEndpoint& endpoint();

    // Sends `text` as one datagram to `ip`; dropped once the endpoint has been closed.
    void reply(const QString& ip, const QString& text);

    // Runs after the status window has been unloaded, whatever unloaded it.
    std::function<void()> onStatusWindowUnloaded;

    // Set while a headless client waits for the final answer to its request (client_verdict.h).
    std::unique_ptr<AwaitedAnswer> awaitedAnswer;

  private:
    std::function<void(const Datagram&)> datagramHandler_;
    std::unique_ptr<DatagramEndpoint> endpoint_;
    // Endpoints of windows unloaded earlier. A handler of one may still be running further up
    // the stack, so they are kept until the session ends; only a reload adds one.
    std::vector<std::unique_ptr<DatagramEndpoint>> retiredEndpoints_;
    QPointer<StatusWindow> window_;
};

}  // namespace kestro

#pragma once

#include "core/program.h"
#include "platform/datagram_endpoint.h"
#include "wire/datagram_link.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace kestro {

class StatusWindow;

// What both ends of the datagram protocol keep for one run: the program-wide values, the link
// the start-up owns, and the status window, which every mode but close loads. Loading the
// window opens a fresh endpoint on the link; unloading it closes the endpoint. The server's
// and the client's own state live in ServerSession and ClientSession.
class Session {
  public:
    Session(Program& program, DatagramLink& link);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Program& program;
    DatagramLink& link;

    // The status window, loaded (with its load steps and a fresh endpoint) on first use.
    StatusWindow& statusWindow();
    bool statusWindowLoaded() const;
    // Unloads the status window with its unload steps; no effect when it is not loaded.
    void closeStatusWindow();

    // The endpoint of the loaded status window; loads the window when needed.
    DatagramEndpoint& endpoint();
    // Closes the endpoint for good; datagrams that still wait for dispatch are dropped with it.
    void closeEndpoint() { link.close(); }

    // Sends `text` as one datagram to `ip`, from the local address `localIp` (where the
    // request arrived; empty: the host's choice); dropped once the endpoint has been closed.
    void reply(const QString& ip, const QString& text, const QString& localIp) {
        link.reply(ip, text, localIp);
    }

    // Runs after the status window has been unloaded, whatever unloaded it.
    std::function<void()> onStatusWindowUnloaded;

    // A "ready" arrived; the handshake, which a server makes with itself too, resets it.
    bool readyHeard = false;

    // Shows "incorrect Command" for `text` from `sender`, one box at a time and at most about
    // one a second; the ones not shown are counted.
    void reportIncorrectCommand(const QString& text, const QString& sender);
    quint64 incorrectCommandsNotShown() const { return incorrectCommandsNotShown_; }

  protected:
    // Runs when the status window loads, after the fresh endpoint has been made.
    virtual void statusWindowLoading() {}
    // Runs when the status window has unloaded and the endpoint is closed, before
    // onStatusWindowUnloaded.
    virtual void statusWindowUnloaded() {}

  private:
    QPointer<StatusWindow> window_;
    bool incorrectCommandBoxOpen_ = false;
    // When the last box closed (monotonic milliseconds).
    std::optional<qint64> incorrectCommandBoxClosedMs_;
    quint64 incorrectCommandsNotShown_ = 0;
};

}  // namespace kestro

#pragma once

#include "platform/runtime.h"
#include "startup/catalogue.h"

#include <QPointer>
#include <QString>

#include <functional>

namespace kestro {

class StatusWindow;

// The program-wide values of one run and the status window, which every mode but close loads.
class Program {
  public:
    explicit Program(Runtime& rt);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Runtime& rt;
    bool isEnglish = true;
    Catalogue msg;
    QString ipFilter;            // server only: accepted sender-address prefix; empty = all
    bool serverReady = false;    // a "ready" arrived; the handshake resets it
    qint32 trafficBaseline = 0;  // first sample of the current line-activity check
    bool disconnectInProgress = false;

    // The status window, loaded (with its load steps) on first use. Its endpoint's datagrams
    // go to the dispatcher.
    StatusWindow& statusWindow();
    bool statusWindowLoaded() const;
    // Unloads the status window with its unload steps; no effect when it is not loaded.
    void closeStatusWindow();

    // Sends `text` as one datagram to `ip`; dropped when the status window, which owns the
    // endpoint, is gone.
    void reply(const QString& ip, const QString& text);

    // Runs after the status window has been unloaded, whatever unloaded it.
    std::function<void()> onStatusWindowUnloaded;

  private:
    QPointer<StatusWindow> window_;
};

// Wire texts are 8-bit Latin-1.
QByteArray toWire(const QString& text);
QString fromWire(const QByteArray& data);

}  // namespace kestro

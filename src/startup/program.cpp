/*
 * Creates the status window on first use and routes datagrams through its endpoint: arrivals go to
 * the dispatcher, replies leave by the same endpoint. Once the window is unloaded, replies are
 * dropped until statusWindow() makes another.
 */
#include "startup/program.h"

#include "protocol/dispatcher.h"
#include "ui/status_window.h"

namespace kestro {

Program::Program(Runtime& runtime) : rt(runtime) {}

Program::~Program() {
    // A window still loaded at the end goes without its unload steps' side effects on us.
    if (window_) {
        // The unload handler captures this object, so it must be disconnected before the delete.
        QObject::disconnect(window_.data(), nullptr, nullptr, nullptr);
        delete window_.data();
    }
}

StatusWindow& Program::statusWindow() {
    if (!window_ || !window_->isLoaded()) {
        window_ = new StatusWindow(rt, isEnglish);
        window_->endpoint().setArrivalHandler(
            [this](const Datagram& datagram) { dispatchDatagram(*this, datagram); });
        QObject::connect(window_.data(), &StatusWindow::unloaded, [this] {
            // Looked up when the window unloads, so the callback may be set after the window
            // exists.
            if (onStatusWindowUnloaded)
                onStatusWindowUnloaded();
        });
    }
    return *window_;
}

bool Program::statusWindowLoaded() const {
    return window_ && window_->isLoaded();
}

void Program::closeStatusWindow() {
    if (statusWindowLoaded())
        window_->unload();
}

void Program::reply(const QString& ip, const QString& text) {
    if (statusWindowLoaded())
        window_->endpoint().sendTo(ip, toWire(text));
}

QByteArray toWire(const QString& text) {
    return text.toLatin1();
}

QString fromWire(const QByteArray& data) {
    return QString::fromLatin1(data);
}

}  // namespace kestro

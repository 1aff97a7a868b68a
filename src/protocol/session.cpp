#include "protocol/session.h"

#include "protocol/client_verdict.h"
#include "protocol/keyed_plain_port.h"
#include "protocol/watch_client.h"
#include "protocol/watch_service.h"
#include "ui/status_window.h"

namespace kestro {

Session::Session(Program& p)
    : program(p), nested_([this](const Datagram& datagram) {
          if (datagramHandler_)
              datagramHandler_(datagram);
      }) {}

Session::~Session() {
    watchClient.reset();
    watchService_.reset();
    plainPort_.reset();
    // A window still loaded at the end goes without its unload steps' side effects on us.
    if (window_) {
        QObject::disconnect(window_.data(), nullptr, nullptr, nullptr);
        delete window_.data();
    }
}

void Session::setDatagramHandler(std::function<void(const Datagram&)> handler) {
    datagramHandler_ = std::move(handler);
}

StatusWindow& Session::statusWindow() {
    if (!window_ || !window_->isLoaded()) {
        // With no datagram being dispatched, no handler of an old endpoint is on the stack.
        if (nested_.depth() == 0)
            retiredEndpoints_.clear();
        if (endpoint_)
            retiredEndpoints_.push_back(std::move(endpoint_));
        endpoint_ = program.rt.makeEndpoint();
        endpoint_->setArrivalHandler(
            [this](const Datagram& datagram) { nested_.arrive(datagram); });
        if (program.rt.makePlainEndpoint) {
            if (plainPort_)
                plainPort_->close();
            plainPort_ = std::make_unique<KeyedPlainPort>(*this, program.rt.makePlainEndpoint());
        }
        window_ = new StatusWindow(program.rt, program.isEnglish, *endpoint_);
        QObject::connect(window_.data(), &StatusWindow::unloaded, [this] {
            // The unload closed the endpoint: nothing more arrives through it.
            if (plainPort_)
                plainPort_->close();
            nested_.discardWaiting();
            // Every way a server ends (close request, signal) unloads its window first.
            if (UsageRecorder* record = uplinkServer.usageRecorder())
                record->stop();
            if (onStatusWindowUnloaded)
                onStatusWindowUnloaded();
        });
    }
    return *window_;
}

bool Session::statusWindowLoaded() const {
    return window_ && window_->isLoaded();
}

void Session::closeStatusWindow() {
    if (statusWindowLoaded())
        window_->unload();
}

DatagramEndpoint& Session::endpoint() {
    statusWindow();
    return *endpoint_;
}

WatchService& Session::watchService() {
    if (!watchService_)
        watchService_ = std::make_unique<WatchService>(*this);
    return *watchService_;
}

void Session::closeEndpoint() {
    endpoint().close();
    nested_.discardWaiting();
}

void Session::reply(const QString& ip, const QString& text, const QString& localIp) {
    if (endpoint_)
        endpoint_->sendTo(ip, toWire(text), localIp);
}

}  // namespace kestro

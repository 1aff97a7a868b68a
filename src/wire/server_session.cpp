#include "wire/server_session.h"

#include "wire/keyed_plain_port.h"
#include "wire/watch_service.h"

namespace kestro {

ServerSession::ServerSession(Program& p, DatagramLink& l) : Session(p, l) {}

ServerSession::~ServerSession() {
    watchService_.reset();
    plainPort_.reset();
}

void ServerSession::statusWindowLoading() {
    // The plain port opens and closes with the status window's endpoint.
    if (!program.rt.makePlainEndpoint)
        return;
    if (plainPort_)
        plainPort_->close();
    plainPort_ = std::make_unique<KeyedPlainPort>(*this, program.rt.makePlainEndpoint());
}

WatchService& ServerSession::watchService() {
    if (!watchService_)
        watchService_ = std::make_unique<WatchService>(*this);
    return *watchService_;
}

void ServerSession::statusWindowUnloaded() {
    if (plainPort_)
        plainPort_->close();
    // Every way a server ends (close request, signal) unloads its window first.
    if (UsageRecorder* record = uplinkServer.usageRecorder())
        record->stop();
}

}  // namespace kestro

/*
 * Holds what the server keeps between operations and passes changes on to the subscribed
 * listeners. A change notice from the backend enters at onConnectionsChanged(), which lets the
 * dial being followed, the line meter and the usage recorder look before the listeners are told.
 * The recorder and the idle watch are optional and report back through callbacks set here.
 * uplink() and usage() ask the backend on every call, so they hold no copy that could go stale.
 */
#include "server/uplink_server.h"

#include "core/byte_size.h"
#include "dialup/connection_queries.h"
#include "dialup/dial_progress.h"

#include <limits>

namespace kestro {

UplinkServer::UplinkServer(Program& program)
    : dialLimiter(program.rt.time),
      failureReports(program.rt.time, program.msg,
                     [&program](const QString& text) {
                         program.rt.messageBox.show(text, MessageIcon::Exclamation);
                     }),
      lineMeter(program.rt.time, program.rt.backend),
      program_(program) {
    program_.rt.backend.setChangeListener([this] { onConnectionsChanged(); });
}

UplinkServer::~UplinkServer() {
    // The backend's callback captures this and reaches the recorder, so it is taken away before
    // anything is released. The idle watch was built on lineMeter, which is still alive here.
    program_.rt.backend.setChangeListener({});
    idleWatch_.reset();
    usageRecorder_.reset();
}

QStringList UplinkServer::entries() const {
    return phonebookEntryNames(program_.rt.backend, std::numeric_limits<int>::max());
}

std::optional<UplinkState> UplinkServer::uplink() const {
    ConnectionBackend& backend = program_.rt.backend;
    const std::optional<ActiveConnection> first = firstActiveConnection(backend);
    if (!first)
        return std::nullopt;
    return UplinkState{getConnState(backend, first->handle), first->entryName};
}

std::optional<UsageNow> UplinkServer::usage() const {
    if (!usageRecorder_)
        return std::nullopt;
    ConnectionBackend& backend = program_.rt.backend;
    const std::optional<ActiveConnection> first = firstActiveConnection(backend);
    // The first active connection need not be connected yet; until it is, there is no usage to
    // give.
    if (!first || getConnState(backend, first->handle) != ConnState::Connected)
        return std::nullopt;
    return usageRecorder_->current();
}

void UplinkServer::subscribe(ServerListener& listener) {
    // A listener subscribed twice is kept once, so it hears each change once.
    if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end())
        listeners_.push_back(&listener);
}

void UplinkServer::unsubscribe(ServerListener& listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), &listener),
                     listeners_.end());
}

void UplinkServer::noticeUplinkChanges() {
    tellListeners([](ServerListener& listener) { listener.uplinkMayHaveChanged(); });
}

void UplinkServer::onConnectionsChanged() {
    // Read at once, inside the service's notice: a state that lasts only until the next change
    // is still seen, and the listeners hear of it without waiting for their poll.
    if (dialProgress_)
        dialProgress_->look();
    lineMeter.look();
    if (usageRecorder_)
        usageRecorder_->look();
    // After the record has seen the line come up, so that its row shows the hang-up.
    if (cancelledDial_ && program_.rt.time.monotonicMs() > cancelledDial_->untilMs)
        cancelledDial_.reset();
    // The limit itself still counts: for a dial started at 5000 ms, untilMs is 65000, so a line
    // seen at 65000 is hung up and one seen at 65001 is left alone.
    if (cancelledDial_ && findConnection(program_.rt.backend, cancelledDial_->entry) != 0) {
        const QString entry = cancelledDial_->entry;
        // The name is copied first because the reset destroys it. The reset precedes the hang-up
        // so that a change notice arriving during it finds no cancelled dial and does not hang up
        // again.
        cancelledDial_.reset();
        hangUpCancelledLine(entry);  // tells the listeners
        return;
    }
    noticeUplinkChanges();
}

void UplinkServer::attachUsageRecorder(std::unique_ptr<UsageRecorder> recorder, bool block) {
    usageRecorder_ = std::move(recorder);
    usageLimitsBlock_ = block;
    // The recorder must not be null. The callbacks below are stored in the recorder they refer to,
    // so the captured reference lasts as long as they do.
    UsageRecorder& record = *usageRecorder_;
    record.onLimitReached = [this, &record](const QString& entry, int percent) {
        const Catalogue& msg = program_.msg;
        const QString used = formatByteSize(record.monthVolume(entry), msg.decimalPoint);
        const QString limit = formatByteSize(record.limitOf(entry).value_or(0), msg.decimalPoint);
        program_.rt.messageBox.show(
            msg.limitReached.arg(entry, QString::number(percent), used, limit),
            MessageIcon::Exclamation);
        tellListeners(
            [&entry, percent](ServerListener& listener) { listener.limitReached(entry, percent); });
    };
    record.onUsageChanged = [this] {
        tellListeners([](ServerListener& listener) { listener.usageChanged(); });
    };
    record.onStoreFailed = [this](const QString& error) {
        program_.rt.messageBox.show(program_.msg.usageRecordNotWritten.arg(error),
                                    MessageIcon::Exclamation);
    };
}

void UplinkServer::enableIdleHangUp(int minutes) {
    if (minutes <= 0) {
        idleWatch_.reset();
        return;
    }
    // Replaces an earlier watch. endDial() hands the new one its connection when a dial succeeds.
    idleWatch_ = std::make_unique<IdleWatch>(program_.rt.time, lineMeter, minutes);
    idleWatch_->onIdle = [this] { offerIdleHangUp(); };
}

}  // namespace kestro

/*
 * Counts failed security checks as they come and hands a summary line to a writer. Each event goes
 * through count() into ThrottledReport, which calls back report() to build the line from the
 * counts gathered since the last one.
 */
#include "secure/secure_channel_report.h"

#include "platform/console_text.h"

namespace kestro {

SecureChannelReport::SecureChannelReport(TimeService& time, const Catalogue& msg,
                                         std::function<void(const QString&)> write)
    : msg_(msg), write_(std::move(write)), reports_(time, [this] { report(); }) {}

void SecureChannelReport::count(const SecureChannelEvent& event) {
    if (event.kind == SecureChannelEvent::Kind::HandshakeFailed) {
        ++handshakesFailed_;
        ++handshakesSinceReport_;
        lastProblem_ = event.detail;
    } else {
        ++recordsRejected_;
        ++recordsSinceReport_;
        lastProblem_ = QStringLiteral("record rejected");
    }
    lastPeer_ = event.peerIp;
    // Comes last: it may run report() at once, which reads the fields set above.
    reports_.count();
}

void SecureChannelReport::report() {
    const QString line =
        QStringLiteral("kestro: ") +
        msg_.secureRejectedReport.arg(QString::number(handshakesSinceReport_),
                                      QString::number(recordsSinceReport_),
                                      escapeControls(lastPeer_), escapeControls(lastProblem_));
    // Cleared before the write, so an event counted from within write_ belongs to the next report;
    // the running totals stay.
    handshakesSinceReport_ = 0;
    recordsSinceReport_ = 0;
    if (write_)
        write_(line);
}

}  // namespace kestro

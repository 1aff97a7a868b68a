/*
 * Decides when a client without a display is finished and with which exit status.
 * awaitFinalAnswer() stores the request and starts a time limit; each reply then goes through
 * endOnFinalAnswer(), which asks clientVerdict() whether it settles that request. Either the first
 * settling reply or the limit ends the program, and the shared ending flag keeps the two from both
 * doing so.
 */
#include "client/client_verdict.h"

#include "backends/connection_backend.h"
#include "client/client_session.h"
#include "client/status_display.h"
#include "core/wait.h"
#include "ui/status_window.h"
#include "wire/message_set.h"

#include <array>

namespace kestro {

namespace {

// The entry named by the already-active message "'" + entry + "' " + alreadyActiveSuffix, or
// nullopt when `payload` is not that message in the language of `msg`.
std::optional<QString> activeEntryNamed(const QString& payload, const Catalogue& msg) {
    const QString tail = QStringLiteral("' ") + msg.alreadyActiveSuffix;
    // The tail begins with a quote itself, so a payload equal to the tail would pass both text
    // tests; the size test makes sure the opening quote is a separate character.
    if (!payload.startsWith('\'') || !payload.endsWith(tail) || payload.size() < 1 + tail.size())
        return std::nullopt;
    return payload.mid(1, payload.size() - 1 - tail.size());
}

std::optional<int> connectVerdict(const ClientRequest& request, const QString& head,
                                  const QString& text, std::span<const Catalogue> catalogues) {
    if (head == Head::Message) {
        const QString payload = payloadFrom(text, 9);
        for (const Catalogue& msg : catalogues) {
            if (const std::optional<QString> active = activeEntryNamed(payload, msg)) {
                // The line being up already counts as success only if it belongs to the entry
                // asked for.
                return *active == request.entry ? ClientExit::LineAsAsked
                                                : ClientExit::OtherEntryActive;
            }
            // The dial limits or the backoff refused the dial; nothing else follows.
            if (payload.startsWith(msg.dialRefusedPrefix))
                return ClientExit::Refused;
        }
        return std::nullopt;
    }
    // clientVerdict() lets only two heads through, so this is a status datagram.
    const QString rest = payloadFrom(text, 8);
    if (isNumericRest(rest)) {
        const std::optional<quint32> code = stateCode(rest);
        if (code == ConnState::Connected)
            return ClientExit::LineAsAsked;
        // Whatever the label makes of it: the line is down.
        if (code == ConnState::Disconnected)
            return ClientExit::Refused;
        // Other state codes are steps on the way, and the wait goes on.
        return std::nullopt;
    }
    for (const Catalogue& msg : catalogues) {
        if (rest == msg.noSuchConnection || rest == msg.connectionFailed)
            return ClientExit::Refused;
    }
    return std::nullopt;
}

std::optional<int> disconnectVerdict(const QString& head, const QString& text,
                                     std::span<const Catalogue> catalogues) {
    // A "message" never settles a disconnect, apart from the key message that clientVerdict() has
    // already handled.
    if (head != Head::Status)
        return std::nullopt;
    const QString rest = payloadFrom(text, 8);
    for (const Catalogue& msg : catalogues) {
        if (rest == msg.disconnected)
            return ClientExit::LineAsAsked;
        // "Disconnect denied" shows the success picture, but the line stays up.
        if (rest == msg.disconnectDenied || rest == msg.noActiveConnection)
            return ClientExit::Refused;
    }
    return std::nullopt;
}

void endWithoutFinalAnswer(ClientSession& session) {
    AwaitedAnswer& awaited = *session.awaitedAnswer;
    // The limit can run out while endOnFinalAnswer() is in its closing wait; the verdict found
    // there then stands.
    if (awaited.ending)
        return;
    awaited.ending = true;
    session.closeStatusWindow();
    session.program.rt.endProgram(ClientExit::NoFinalAnswer);
}

}  // namespace

std::optional<int> clientVerdict(const ClientRequest& request, const QString& text,
                                 std::span<const Catalogue> catalogues) {
    const QString head = headOf(text);
    if (head != Head::Message && head != Head::Status)
        return std::nullopt;
    // Checked ahead of the mode, because a missing key settles a connect and a disconnect alike.
    if (head == Head::Message) {
        const QString payload = payloadFrom(text, 9);
        for (const Catalogue& msg : catalogues) {
            if (payload == msg.keyRequired)
                return ClientExit::KeyRequired;
        }
    }
    if (request.mode == ClientRequest::Mode::Connect)
        return connectVerdict(request, head, text, catalogues);
    return disconnectVerdict(head, text, catalogues);
}

std::span<const Catalogue> builtInCatalogues() {
    // Static, so the returned span stays valid after the call; the catalogues are loaded once, on
    // first use.
    static const std::array<Catalogue, 2> catalogues{loadMessages(true), loadMessages(false)};
    return catalogues;
}

void awaitFinalAnswer(ClientSession& session, ClientRequest request) {
    auto awaited = std::make_unique<AwaitedAnswer>();
    awaited->request = std::move(request);
    awaited->limit = session.program.rt.time.startTimer(
        kFinalAnswerLimitMs, [&session] { endWithoutFinalAnswer(session); });
    // The timer's callback dereferences this pointer, so it has to be in place before the limit
    // can run out.
    session.awaitedAnswer = std::move(awaited);
}

bool endOnFinalAnswer(ClientSession& session, const QString& text) {
    AwaitedAnswer* awaited = session.awaitedAnswer.get();
    if (!awaited)
        return false;
    // Another reply arriving during the closing wait is reported as taken care of and cannot
    // change the verdict.
    if (awaited->ending)
        return true;
    const std::optional<int> verdict = clientVerdict(awaited->request, text, builtInCatalogues());
    if (!verdict)
        return false;
    // Set before waiting, because datagrams are dispatched during the waits and could otherwise
    // start a second ending. The limit is dropped too, so it does not compete with the verdict.
    awaited->ending = true;
    awaited->limit.reset();

    TimeService& time = session.program.rt.time;
    const bool afterCode = headOf(text) == Head::Status && isNumericRest(payloadFrom(text, 8));
    if (afterCode) {
        // After a bare state code nothing more is received, so the window keeps showing that code
        // until it closes.
        session.closeEndpoint();
        waitMs(time, kCloseDelayAfterCodeMs);
    } else {
        // The endpoint stays open: replies arriving meanwhile are still shown.
        waitMs(time, kCloseDelayAfterResultMs);
    }
    session.closeStatusWindow();
    session.program.rt.endProgram(*verdict);
    return true;
}

}  // namespace kestro

/*
 * Turns a status reply into changes of the status window. showStatus sends a numeric rest through
 * the code table and other text through the result table; either way an Outcome names just the
 * parts of the window to change. The outcome is applied first, then a headless session may end,
 * and last the window may close by itself after a wait. The lower label is input as well as
 * output: what it showed before the reply decides how a disconnect reads.
 */
#include "client/status_display.h"

#include "backends/connection_backend.h"
#include "client/client_session.h"
#include "client/client_verdict.h"
#include "core/wait.h"
#include "ui/status_window.h"
#include "wire/message_set.h"

#include <array>

namespace kestro {

namespace {

using Picture = StatusWindow::Picture;

// AfterCode closes the endpoint before its wait, AfterResult leaves it open; each has its own
// delay.
enum class AutoClose { No, AfterCode, AfterResult };

struct CodeRow {
    quint32 code;
    QString Catalogue::*text;  // null: the label stays as it is
    std::optional<Picture> picture;
    AutoClose autoClose;
};

// 8193 is decided by what the lower label shows and is handled on its own.
const std::array<CodeRow, 8> kCodeRows{{
    {ConnState::Connected, &Catalogue::connected, Picture::Success, AutoClose::AfterCode},
    {2, &Catalogue::makingConnection, std::nullopt, AutoClose::No},
    {5, &Catalogue::checkingPassword, std::nullopt, AutoClose::No},
    {25, &Catalogue::checkingPassword, std::nullopt, AutoClose::No},
    {33, &Catalogue::loggingOnToNetwork, std::nullopt, AutoClose::No},
    {0, &Catalogue::canceled, Picture::Failure, AutoClose::No},
    {10, &Catalogue::authenticating, std::nullopt, AutoClose::No},
    {14, nullptr, std::nullopt, AutoClose::No},
}};

// Here the text is both the key that is matched and the label that is shown.
struct ResultRow {
    QString Catalogue::*text;
    Picture picture;
    AutoClose autoClose;
};

const std::array<ResultRow, 5> kResultRows{{
    {&Catalogue::noSuchConnection, Picture::Failure, AutoClose::No},
    {&Catalogue::connectionFailed, Picture::Failure, AutoClose::No},
    {&Catalogue::disconnected, Picture::Success, AutoClose::AfterResult},
    {&Catalogue::disconnectDenied, Picture::Success, AutoClose::AfterResult},
    {&Catalogue::noActiveConnection, Picture::Failure, AutoClose::AfterResult},
}};

struct Outcome {
    std::optional<QString> lower;
    std::optional<Picture> picture;
    AutoClose autoClose = AutoClose::No;
};

// `lowerShown` is the label from before this reply. After code 2 it says makingConnection, so 8193
// coming next means the attempt failed and the window stays; with another label it is an ordinary
// disconnect and the window may close.
Outcome outcomeForCode(const Catalogue& msg, const QString& rest, const QString& lowerShown) {
    const std::optional<quint32> code = stateCode(rest);
    if (code == ConnState::Disconnected) {
        if (lowerShown == msg.makingConnection) {
            return {msg.connectionFailed, Picture::Failure, AutoClose::No};
        }
        return {msg.disconnected, Picture::Success, AutoClose::AfterCode};
    }
    for (const CodeRow& row : kCodeRows) {
        if (code == row.code) {
            return {row.text ? std::optional<QString>(msg.*row.text) : std::nullopt, row.picture,
                    row.autoClose};
        }
    }
    // Also reached by digits beyond 32 bits, where `code` is empty and equals no row: 4294967296
    // shows as "Code 4294967296".
    return {QStringLiteral("Code ") + rest, std::nullopt, AutoClose::No};
}

// The comparison is exact, against this client's own catalogue; a text worded otherwise gives an
// empty Outcome, which leaves label and picture alone.
Outcome outcomeForResult(const Catalogue& msg, const QString& rest) {
    for (const ResultRow& row : kResultRows) {
        if (rest == msg.*row.text)
            return {rest, row.picture, row.autoClose};
    }
    return {};
}

}  // namespace

bool isNumericRest(const QString& rest) {
    if (rest.isEmpty())
        return false;
    for (const QChar c : rest) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::optional<quint32> stateCode(const QString& rest) {
    bool ok = false;
    const qulonglong value = rest.toULongLong(&ok);
    // toULongLong alone would also take blanks or a plus sign, so the digit check must stay.
    if (!isNumericRest(rest) || !ok || value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<quint32>(value);
}

void showStatus(ClientSession& session, const QString& text) {
    const Program& program = session.program;
    const QString rest = payloadFrom(text, 8);
    StatusWindow& window = session.statusWindow();
    window.showAndFocusOk();

    const Outcome outcome = isNumericRest(rest)
                                ? outcomeForCode(program.msg, rest, window.lowerText())
                                : outcomeForResult(program.msg, rest);
    if (outcome.lower)
        window.setLowerText(*outcome.lower);
    if (outcome.picture)
        window.setPicture(*outcome.picture);
    // A headless client ends on a final answer whatever the check box says.
    if (endOnFinalAnswer(session, text))
        return;
    if (outcome.autoClose == AutoClose::No || !window.autoCloseChecked())
        return;
    // One automatic close at a time: a result that arrives during the wait has changed the
    // labels; the wait already running closes the window.
    if (session.autoCloseWaiting)
        return;
    session.autoCloseWaiting = true;
    // Clears the flag whichever way the function is left, but not before closeStatusWindow has
    // returned, so a reply handled during the close starts no second one. `session` must outlive
    // this call.
    struct EndWait {
        bool& waiting;
        ~EndWait() { waiting = false; }
    } endWait{session.autoCloseWaiting};

    if (outcome.autoClose == AutoClose::AfterCode) {
        session.closeEndpoint();
        waitMs(program.rt.time, kCloseDelayAfterCodeMs);
    } else {
        // The endpoint stays open: replies arriving meanwhile are still shown.
        waitMs(program.rt.time, kCloseDelayAfterResultMs);
    }
    session.closeStatusWindow();
}

}  // namespace kestro

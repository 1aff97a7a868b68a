/*
 * Keeps one subscription at the server alive and mirrors what it reports into the view and the
 * trace. Requests pass through a token stage: without a token they wait in a list while one
 * "verify:" is out, and the cookie that answers it sends them off. Reports then clear their
 * request from that list and update the stored state before the view. The client also takes over
 * the session's unload hook, so an unloaded status window is replaced while the client runs and
 * ends the program once it is leaving.
 */
#include "protocol/watch_client.h"

#include "protocol/message_set.h"
#include "protocol/return_token.h"
#include "protocol/session.h"
#include "protocol/status_display.h"
#include "ui/status_window.h"

namespace kestro {

namespace {
// Longest entry name the service's records hold.
constexpr int kMaxEntryName = 256;
}  // namespace

WatchClient::WatchClient(Session& session, QString host)
    : session_(session), host_(std::move(host)) {
    // The start-up's hook is moved out before it is replaced; it now runs only through this
    // client, when it is leaving.
    endProgram_ = std::move(session_.onStatusWindowUnloaded);
    session_.onStatusWindowUnloaded = [this] { statusWindowUnloaded(); };
}

WatchClient::~WatchClient() = default;

void WatchClient::start() {
    request(kWatch);
    request(kList);
    // The timer repeats only "watch"; a "list" without an answer goes out again when a new token
    // arrives.
    renewal_ = session_.program.rt.time.startTimer(kWatchRenewalMs, [this] {
        // A "verify:" that got no answer is asked again with the renewal.
        tokenAsked_ = false;
        request(kWatch);
    });
}

void WatchClient::request(const QString& request) {
    // One copy of each request is kept, so renewals without an answer do not pile up. "unwatch" is
    // left out, or a later cookie would repeat it.
    if (request != kUnwatch && !unanswered_.contains(request))
        unanswered_ << request;
    if (!token_.isEmpty()) {
        send(kBearerPrefix + token_ + u':' + request);
    } else if (!tokenAsked_) {
        // At the start "watch" sends the "verify:" and "list", right behind it, only joins the
        // waiting requests.
        tokenAsked_ = true;
        send(kVerifyRequest);
    }
}

void WatchClient::setView(std::unique_ptr<WatchView> view) {
    view_ = std::move(view);
    if (!view_)
        return;
    view_->setEntries(entries_);
    // Before the first answer the stored state is only a default, not something the server
    // reported.
    if (answered_)
        view_->setUplink(uplink_);
    QObject::connect(view_.get(), &WatchView::connectRequested,
                     [this](const QString& entry) { requestConnect(entry); });
    QObject::connect(view_.get(), &WatchView::disconnectRequested, [this] { requestDisconnect(); });
    QObject::connect(view_.get(), &WatchView::quitRequested, [this] { stop(); });
}

void WatchClient::receive(const QString& text) {
    const QString head = headOf(text);
    if (head == Head::Uplink) {
        receiveUplink(text.mid(kUplinkPrefix.size()));
    } else if (head == Head::Cookie) {
        receiveCookie(text);
    } else if (head == Head::Entries) {
        // The list is complete; a later answer replaces it whole.
        unanswered_.removeAll(kList);
        // Names gather in `pending_` until the closing message, so the view keeps the old list and
        // never shows half of a new one.
        entries_ = pending_;
        pending_.clear();
        if (view_)
            view_->setEntries(entries_);
    } else if (isEntryHead(head) && pending_.size() < kMaxListedEntries) {
        pending_ << text.mid(kEntryPrefix.size(), kMaxEntryName);
    }
}

void WatchClient::receiveCookie(const QString& text) {
    const std::optional<QString> token = parseCookie(text);
    // The same token again answers a request that went out before the first cookie came.
    if (!token || *token == token_)
        return;
    token_ = *token;
    tokenAsked_ = false;
    // The loop walks a copy, so a change to `unanswered_` during a send cannot disturb it.
    for (const QString& waiting : QStringList(unanswered_))
        send(kBearerPrefix + token_ + u':' + waiting);
}

void WatchClient::receiveUplink(const QString& rest) {
    Uplink reported;
    if (rest != QLatin1String("none")) {
        // Only the first colon separates: "12:a:b" gives the code text "12" and the entry "a:b". A
        // missing colon (-1) or an empty code (0) fails the test below, and "watch" then stays
        // unanswered.
        const qsizetype colon = rest.indexOf(u':');
        const QString codeText = rest.left(colon);
        const std::optional<quint32> code =
            colon > 0 && isNumericRest(codeText) ? stateCode(codeText) : std::nullopt;
        if (!code)
            return;  // not a state this client understands
        reported.active = true;
        reported.code = *code;
        reported.entry = rest.mid(colon + 1, kMaxEntryName);
    }
    unanswered_.removeAll(kWatch);
    // The first report goes through even if it equals the default state, so that "none" is shown
    // and traced too.
    const bool first = !answered_;
    answered_ = true;
    if (!first && reported == uplink_)
        return;  // the answer to a renewal: nothing changed
    uplink_ = reported;
    if (Runtime& rt = session_.program.rt; rt.trace) {
        rt.trace->line(
            uplink_.active
                ? QStringLiteral("uplink: %1 %2").arg(QString::number(uplink_.code), uplink_.entry)
                : QStringLiteral("uplink: none"));
    }
    if (view_)
        view_->setUplink(uplink_);
}

void WatchClient::send(const QString& text) {
    // `endpoint()` loads a status window when there is none; once the client is leaving, that
    // would bring one back.
    if (!leaving_)
        session_.endpoint().send(toWire(text));
}

void WatchClient::requestConnect(const QString& entry) {
    send(kConnectPrefix + entry);
}

void WatchClient::requestDisconnect() {
    if (leaving_)
        return;
    StatusWindow& window = session_.statusWindow();
    window.setUpperText(session_.program.msg.msgDisconnecting);
    window.setLowerText(QString());
    window.showAndFocusOk();
    send(kDisconnectRequest);
}

void WatchClient::stop() {
    // Leaving comes first, so that the unload below ends the program instead of loading a new
    // window. With no window loaded no unload follows, and the hook is called directly.
    leave();
    if (session_.statusWindowLoaded()) {
        session_.closeStatusWindow();
    } else if (endProgram_) {
        endProgram_();
    }
}

void WatchClient::leave() {
    if (leaving_)
        return;
    // Must precede `abandon()`, after which nothing is sent. Without a token the request would
    // only ask for one.
    if (session_.statusWindowLoaded() && !token_.isEmpty())
        request(kUnwatch);
    abandon();
}

void WatchClient::abandon() {
    leaving_ = true;
    renewal_.reset();
}

void WatchClient::statusWindowUnloaded() {
    if (leaving_) {
        if (endProgram_)
            endProgram_();
        return;
    }
    // The status window of a connect or disconnect went away: a fresh hidden one takes its
    // place, and its endpoint starts receiving with the renewal.
    StatusWindow& window = session_.statusWindow();
    // The new endpoint does not know the server yet, and `send` names no address, so the host is
    // set before the request.
    window.endpoint().setRemoteHost(host_);
    window.setServerAddressText(host_);
    request(kWatch);
}

}  // namespace kestro

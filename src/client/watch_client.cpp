/*
 * Keeps the client subscribed to the server's uplink state and passes on what the server reports.
 * Outgoing requests go through request, which adds the token or first asks for one, and then send,
 * which falls silent once leaving_ is set. Incoming text is sorted by receive; notices are parsed,
 * checked for repeats and stored, then traced and shown if there is a view. unanswered_ ties both
 * directions together: "watch" and "list" stay in it until their answer comes, so that a new token
 * can repeat them.
 */
#include "client/watch_client.h"

#include "client/client_session.h"
#include "client/status_display.h"
#include "ui/status_window.h"
#include "wire/message_set.h"
#include "wire/return_token.h"

namespace kestro {

namespace {
// Longest entry name the service's records hold.
constexpr int kMaxEntryName = 256;
constexpr int kMaxIdlingSeconds = 3600;
constexpr int kMaxIdlingMinutes = 10080;
constexpr qint64 kMsPerSecond = 1000;

// Decimal digits only, at least one, that fit 64 bits.
std::optional<quint64> decimal(const QString& text) {
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

// A decimal from `low` to `high`.
std::optional<int> decimalIn(const QString& text, int low, int high) {
    const std::optional<quint64> value = decimal(text);
    // Compared as 64-bit before the cast, so 4294967297 is refused instead of wrapping to 1. A
    // negative bound would turn huge here; the callers pass bounds from 1 up.
    if (!value || *value < quint64(low) || *value > quint64(high))
        return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

std::optional<UsageShown> parseOnline(const QString& text) {
    if (!text.startsWith(kOnlinePrefix))
        return std::nullopt;
    const QStringList fields = text.mid(kOnlinePrefix.size()).split(u':');
    if (fields.size() != 5)
        return std::nullopt;
    const std::optional<quint64> seconds = decimal(fields[0]);
    const std::optional<quint64> sent = decimal(fields[1]);
    const std::optional<quint64> received = decimal(fields[2]);
    const std::optional<quint64> month = decimal(fields[3]);
    const std::optional<quint64> limit = decimal(fields[4]);
    // split keeps empty fields, so "online:3600:1200:56000:1048576:" still has five, the last one
    // empty: no limit. A last field that is neither empty nor a number refuses the message.
    if (!seconds || !sent || !received || !month || (!limit && !fields[4].isEmpty()))
        return std::nullopt;
    return UsageShown{*seconds, *sent, *received, *month, limit};
}

std::optional<QuotaReport> parseQuotas(const QString& text) {
    if (!text.startsWith(kQuotasPrefix))
        return std::nullopt;
    const QString rest = text.mid(kQuotasPrefix.size());
    // Only the first colon separates: "quotas:80:Home:2" gives 80 and the entry "Home:2".
    const qsizetype colon = rest.indexOf(u':');
    if (colon < 0)
        return std::nullopt;
    const QString percent = rest.left(colon);
    const QString entry = rest.mid(colon + 1);
    if ((percent != QLatin1String("80") && percent != QLatin1String("100")) || entry.isEmpty() ||
        entry.size() > kMaxEntryName) {
        return std::nullopt;
    }
    return QuotaReport{percent.toInt(), entry};
}

std::optional<IdlingReport> parseIdling(const QString& text) {
    if (!text.startsWith(kIdlingPrefix))
        return std::nullopt;
    const QStringList fields = text.mid(kIdlingPrefix.size()).split(u':');
    if (fields.size() != 2)
        return std::nullopt;
    const std::optional<int> seconds = decimalIn(fields[0], 1, kMaxIdlingSeconds);
    const std::optional<int> minutes = decimalIn(fields[1], 1, kMaxIdlingMinutes);
    if (!seconds || !minutes)
        return std::nullopt;
    return IdlingReport{*seconds, *minutes};
}

QString onlineLine(const UsageShown& usage) {
    QString line = QStringLiteral("online: %1 s, sent %2 B, received %3 B, month %4 B")
                       .arg(usage.onlineSeconds)
                       .arg(usage.bytesSent)
                       .arg(usage.bytesReceived)
                       .arg(usage.monthBytes);
    if (usage.limitBytes)
        line += QStringLiteral(" of %1 B").arg(*usage.limitBytes);
    return line;
}

QString quotasLine(const QuotaReport& quota) {
    return QStringLiteral("quotas: %1 % of the monthly volume of ").arg(quota.percent) +
           quota.entry;
}

QString idlingLine(const IdlingReport& idling) {
    return QStringLiteral("idling: hanging up in %1 s, idle for %2 min")
        .arg(idling.seconds)
        .arg(idling.minutes);
}

WatchClient::WatchClient(ClientSession& session, QString host)
    : session_(session), host_(std::move(host)) {
    // The start-up's handler is saved before it is replaced. The new one holds `this`, so the
    // client must live as long as the session may report an unload.
    endProgram_ = std::move(session_.onStatusWindowUnloaded);
    session_.onStatusWindowUnloaded = [this] { statusWindowUnloaded(); };
}

WatchClient::~WatchClient() = default;

// Without a token the first request sends "verify:" and queues "watch"; the second just queues
// "list". receiveCookie then sends both, in that order.
void WatchClient::start() {
    request(kWatch);
    request(kList);
    renewal_ = session_.program.rt.time.startTimer(kWatchRenewalMs, [this] {
        // A "verify:" that got no answer is asked again with the renewal.
        tokenAsked_ = false;
        request(kWatch);
    });
}

// Recording comes first, so the request is kept when only "verify:" goes out or nothing does.
// "unwatch" is not recorded, as no answer to it is awaited; the contains check keeps renewals from
// piling up copies.
void WatchClient::request(const QString& request) {
    if (request != kUnwatch && !unanswered_.contains(request))
        unanswered_ << request;
    if (!token_.isEmpty()) {
        send(kBearerPrefix + token_ + u':' + request);
    } else if (!tokenAsked_) {
        tokenAsked_ = true;
        send(kVerifyRequest);
    }
}

void WatchClient::setView(std::unique_ptr<WatchView> view) {
    view_ = std::move(view);
    if (!view_)
        return;
    view_->setEntries(entries_);
    // Before the first answer uplink_ holds its default, which would look like a reported "none".
    if (answered_)
        view_->setUplink(uplink_);
    view_->setUsage(usage_);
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
    } else if (head == Head::Online) {
        receiveOnline(text);
    } else if (head == Head::Quotas) {
        receiveQuotas(text);
    } else if (head == Head::Idling) {
        receiveIdling(text);
    } else if (head == Head::Entries) {
        // The list is complete; a later answer replaces it whole.
        unanswered_.removeAll(kList);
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
    for (const QString& waiting : QStringList(unanswered_))
        send(kBearerPrefix + token_ + u':' + waiting);
}

// "2:Office" becomes active, code 2, entry "Office"; "none" keeps the inactive default. A missing
// or leading colon, or a code beyond 32 bits, changes nothing, and "watch" stays unanswered.
void WatchClient::receiveUplink(const QString& rest) {
    Uplink reported;
    if (rest != QLatin1String("none")) {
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
    // A first "none" equals the default uplink_, so without `first` it would be taken for a repeat
    // and not be shown.
    const bool first = !answered_;
    answered_ = true;
    if (!first && reported == uplink_)
        return;  // the answer to a renewal: nothing changed
    // Another connection, or none: the usage reported of the last one is over.
    if (!reported.active || reported.entry != uplink_.entry)
        usage_.reset();
    // Assigned after the comparison above, which needs the old entry. A new code for the same
    // entry keeps its usage.
    uplink_ = reported;
    trace(uplink_.active
              ? QStringLiteral("uplink: %1 %2").arg(QString::number(uplink_.code), uplink_.entry)
              : QStringLiteral("uplink: none"));
    if (view_)
        view_->setUplink(uplink_);
}

void WatchClient::receiveOnline(const QString& text) {
    const std::optional<UsageShown> usage = parseOnline(text);
    if (!usage) {
        ++malformedIgnored_;
        return;
    }
    // receiveUplink empties usage_ on a change of connection, so equal figures for the next one
    // are shown again.
    if (usage == usage_)
        return;
    usage_ = usage;
    trace(onlineLine(*usage));
    if (view_)
        view_->setUsage(usage_);
}

void WatchClient::receiveQuotas(const QString& text) {
    const std::optional<QuotaReport> quota = parseQuotas(text);
    if (!quota) {
        ++malformedIgnored_;
        return;
    }
    // Just the last notice is remembered, whole: 100 after 80 for the same entry is shown, and so
    // is an 80 that returns after another entry's notice.
    if (text == lastQuotas_)
        return;
    lastQuotas_ = text;
    trace(quotasLine(*quota));
    if (view_)
        view_->showQuotaReached(quota->entry, quota->percent);
}

void WatchClient::receiveIdling(const QString& text) {
    const std::optional<IdlingReport> idling = parseIdling(text);
    if (!idling) {
        ++malformedIgnored_;
        return;
    }
    const qint64 nowMs = session_.program.rt.time.monotonicMs();
    // With "idling:5:30" shown at 10000 ms, a copy at 14999 is dropped and one at 15000 is shown.
    // A dropped copy does not move lastIdlingMs_.
    if (text == lastIdling_ && nowMs - lastIdlingMs_ < idling->seconds * kMsPerSecond)
        return;
    lastIdling_ = text;
    lastIdlingMs_ = nowMs;
    trace(idlingLine(*idling));
    if (view_)
        view_->showIdleHangUp(idling->seconds, idling->minutes);
}

void WatchClient::trace(const QString& line) {
    if (Runtime& rt = session_.program.rt; rt.trace)
        rt.trace->line(line);
}

void WatchClient::send(const QString& text) {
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
    window.setUpperText(session_.program.msg.disconnecting);
    // showStatus reads 8193 as a failed connect while this label says makingConnection, so the old
    // text has to go before the request does.
    window.setLowerText(QString());
    window.showAndFocusOk();
    send(kDisconnectRequest);
}

// leave sets leaving_ first, so the unload caused by closing the window ends the program instead
// of opening a fresh window. With no window loaded no unload will come, and endProgram_ is called
// here.
void WatchClient::stop() {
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
    // Without a token, request would send at most a "verify:" and lose the "unwatch", which is not
    // queued. It must go out before abandon, after which send drops everything.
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
    // The new endpoint needs its destination before request sends "watch". The token is kept; if
    // the server answers with a new one, receiveCookie repeats the request.
    session_.endpoint().setRemoteHost(session_.serverIp);
    window.setServerAddressText(host_);
    request(kWatch);
}

}  // namespace kestro

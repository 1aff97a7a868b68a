#pragma once

#include "core/program.h"
#include "platform/http_service.h"
#include "platform/time_service.h"
#include "server/operation_observer.h"
#include "usage/volume_limits.h"
#include "web/device_token.h"
#include "web/request_rules.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kestro {

class UplinkServer;

// Most event streams open at once; one more is answered 503.
constexpr int kMaxEventStreams = 64;
// Longest silence on an event stream, in milliseconds: a comment line goes out after it.
constexpr int kKeepAliveMs = 25000;
// While a stream is open, the uplink is looked at this often (milliseconds): a connection that
// came or went without the server, and the counters of a connected line, reach the page.
constexpr int kStreamLookMs = 1000;
// Wrong device tokens one address may send per window before it is refused for the rest of it.
constexpr int kTokenFailuresPerWindow = 10;
constexpr qint64 kTokenFailureWindowMs = 60000;
// Addresses whose failures are remembered; the oldest window gives way.
constexpr std::size_t kTokenFailureAddresses = 1024;

// The bounds of the web front's HTTP service.
inline HttpLimits webLimits() {
    return {};
}

struct WebSettings {
    HostRules hosts;
    std::vector<QByteArray> keys;  // the secrets of KESTRO_KEY_FILE, newest first
    QString usageDatabase;         // KESTRO_USAGE_DB's file; empty: none
    VolumeLimits limits;
};

// The web front of the server's operations: the page, the JSON API, the event stream and the
// metrics, for an HttpService that hands it each request. It turns requests into operations of the
// UplinkServer (never into datagram text) and the operations' reports into answers and events.
// Every answer carries the security headers; a request goes through readWebCall()'s rules, the
// admission of its sender and, when the server has a key, the device token.
class WebFront : public ServerListener {
  public:
    WebFront(Program& program, UplinkServer& server, WebSettings settings);
    ~WebFront() override;
    WebFront(const WebFront&) = delete;
    WebFront& operator=(const WebFront&) = delete;

    // Serves one request of the HTTP service.
    void handle(HttpExchange& exchange);

    // Whether the server acts for `peerIp`, whose connection reached `localIp`; unset: everyone.
    std::function<bool(const QString& peerIp, const QString& localIp)> admits;

    void uplinkMayHaveChanged() override;
    void usageChanged() override;
    void limitReached(const QString& entry, int percent) override;
    void idleHangUpOffered(int countdownSeconds, int minutes) override;
    void dialEnded(const QString& entry, DialOutcome outcome) override;

    struct Operation;

  private:
    struct Stream {
        HttpExchange* exchange = nullptr;
        bool german = false;
    };
    // An event's JSON in the language of a catalogue.
    using EventData = std::function<QJsonObject(const Catalogue& msg)>;

    void serve(HttpExchange& exchange, const WebCall& call);
    void answer(HttpExchange& exchange, HttpResponse response, bool api);
    void answerJson(HttpExchange& exchange, int status, const QJsonObject& json,
                    HttpFields headers = {});
    void refuse(HttpExchange& exchange, const WebRefusal& refusal, bool german);
    bool tokenAccepted(HttpExchange& exchange, const WebCall& call, const QByteArray& token);
    std::optional<qint64> tokenBlockedForMs(const QString& address);
    void countTokenFailure(const QString& address);
    void serveAsset(HttpExchange& exchange, const WebCall& call);
    void serveUsage(HttpExchange& exchange, const WebCall& call);
    void serveMetrics(HttpExchange& exchange);
    void servePair(HttpExchange& exchange, const WebCall& call);
    void openStream(HttpExchange& exchange, const WebCall& call);
    void startOperation(HttpExchange& exchange, const WebCall& call);
    void runOperation(quint64 id);
    void answerAccepted(Operation& operation);
    void later(std::function<void()> action);
    void runPending();

    QJsonObject stateJson(const Catalogue& msg) const;
    QString stateText(const Catalogue& msg, quint32 state) const;
    // Sends `event` to every stream, the data in each stream's language.
    void broadcast(const char* event, const EventData& data);
    // Sends the state to every stream when it differs from what they were sent last.
    void broadcastState();
    void updateStreamTimers();
    const Catalogue& messages(bool german) const { return german ? german_ : english_; }

    friend struct Operation;

    Program& program_;
    UplinkServer& server_;
    WebSettings settings_;
    HttpLimits limits_;
    DeviceTokens tokens_;
    Catalogue english_;
    Catalogue german_;
    // The page in each language, and its files.
    QByteArray pageEnglish_;
    QByteArray pageGerman_;
    QByteArray script_;
    QByteArray style_;
    QByteArray icon_;

    std::map<quint64, std::unique_ptr<Operation>> operations_;
    quint64 lastOperationId_ = 0;
    std::vector<Stream> streams_;
    QByteArray lastStateEnglish_;
    QByteArray lastStateGerman_;
    std::unique_ptr<TimerHandle> keepAlive_;
    std::unique_ptr<TimerHandle> look_;
    // Dials per phonebook entry since the start: connected, failed, refused.
    std::map<QString, std::array<quint64, 3>> dials_;
    struct TokenFailures {
        qint64 windowStartMs = 0;
        int count = 0;
    };
    std::map<QString, TokenFailures> tokenFailures_;
    // Calls made at the next turn of the event loop, in order; none runs after the front.
    std::vector<std::function<void()>> pending_;
    std::unique_ptr<TimerHandle> pendingTimer_;
};

}  // namespace kestro

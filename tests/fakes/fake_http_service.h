#pragma once

#include "platform/http_service.h"

#include <QList>

#include <memory>
#include <optional>
#include <vector>

namespace kestro::testing {

// One request of a test, and everything the front did with it.
class FakeHttpExchange : public HttpExchange {
  public:
    explicit FakeHttpExchange(HttpRequest request) : request_(std::move(request)) {}

    const HttpRequest& request() const override { return request_; }
    void respond(const HttpResponse& response) override { answers.push_back(response); }
    void drop() override { dropped = true; }
    void startStream(const HttpResponse& head) override { streamHead = head; }
    bool send(const QByteArray& chunk) override {
        streamed += chunk;
        return true;
    }
    // The peer leaves.
    void leave() {
        if (onGone)
            std::exchange(onGone, nullptr)();
    }

    // The events of a stream so far, as "event data" lines without the keep-alive comments.
    QList<QByteArray> events() const;

    std::vector<HttpResponse> answers;
    bool dropped = false;
    std::optional<HttpResponse> streamHead;
    QByteArray streamed;

  private:
    HttpRequest request_;
};

// The HTTP service of a test: records where it was asked to listen, and hands the requests a
// test delivers to the handler.
class FakeHttpService : public HttpService {
  public:
    std::optional<QString> listen(const QHostAddress& address, quint16 port,
                                  const HttpLimits& limits, const std::optional<HttpTlsFiles>& tls,
                                  Handler handler) override {
        listenedAt = address;
        listenedPort = port;
        listenedLimits = limits;
        secure = tls.has_value();
        handler_ = std::move(handler);
        return failure;
    }
    quint16 port() const override { return listenedPort; }

    // Hands `request` to the handler; the exchange lives as long as the service.
    FakeHttpExchange& deliver(HttpRequest request) {
        exchanges.push_back(std::make_unique<FakeHttpExchange>(std::move(request)));
        handler_(*exchanges.back());
        return *exchanges.back();
    }

    QHostAddress listenedAt;
    quint16 listenedPort = 0;
    HttpLimits listenedLimits;
    bool secure = false;
    std::optional<QString> failure;  // what listen() answers
    std::vector<std::unique_ptr<FakeHttpExchange>> exchanges;

  private:
    Handler handler_;
};

}  // namespace kestro::testing

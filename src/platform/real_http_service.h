#pragma once

#include "platform/http_service.h"

#include <memory>

namespace kestro {

// HttpService over GNU libmicrohttpd in its external epoll mode: the daemon's epoll descriptor
// is watched by the event loop, and MHD_run() serves whatever is ready when it signals or when
// the daemon's next timeout is due. libmicrohttpd enforces the connection limits, the idle
// timeout and the header memory; this class adds the body limit and answers from the event
// thread, at once or later (suspend and resume).
class RealHttpService : public HttpService {
  public:
    RealHttpService();
    ~RealHttpService() override;
    RealHttpService(const RealHttpService&) = delete;
    RealHttpService& operator=(const RealHttpService&) = delete;

    std::optional<QString> listen(const QHostAddress& address, quint16 port,
                                  const HttpLimits& limits, const std::optional<HttpTlsFiles>& tls,
                                  Handler handler) override;
    quint16 port() const override;

    struct Daemon;

  private:
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace kestro

#include "platform/real_http_service.h"

#include "platform/address_text.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

namespace kestro {

bool HttpRequest::hasHeader(const QByteArray& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& field) {
        return field.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

namespace {

class Exchange;

constexpr size_t kStreamBlockBytes = 4096;
constexpr qsizetype kLongestDiscardedBody = qsizetype{1024} * 1024;

struct Listener {
    int fd = -1;
    int error = 0;  // the system's error number when there is no socket
};

// A listening socket at `address`:`port`. "::" takes the connections of both families (IPv4
// ones as mapped addresses); QHostAddress::Any is "::", or 0.0.0.0 on a host without IPv6. A
// link-local address is the one of its zone's interface.
Listener listenAt(const QHostAddress& address, quint16 port) {
    const bool any = address.protocol() == QAbstractSocket::AnyIPProtocol;
    const bool v4 = !any && asIpv4(address).has_value();
    sockaddr_storage local{};
    const socklen_t length = socketAddressOf(address, port, v4 ? AF_INET : AF_INET6, local);
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (any && errno == EAFNOSUPPORT)
            return listenAt(QHostAddress(QHostAddress::AnyIPv4), port);
        return {-1, errno};
    }
    const int on = 1;
    // As libmicrohttpd's own listening sockets: a port whose last connections linger in
    // TIME_WAIT can be held again at once; a port another socket listens on cannot.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (local.ss_family == AF_INET6) {
        const int v6Only = any || address == QHostAddress(QHostAddress::AnyIPv6) ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        // A host whose IPv6 is switched off has no address "::" to bind.
        if (any && error == EADDRNOTAVAIL)
            return listenAt(QHostAddress(QHostAddress::AnyIPv4), port);
        return {-1, error};
    }
    return {fd, 0};
}

}  // namespace

struct RealHttpService::Daemon {
    MHD_Daemon* mhd = nullptr;
    HttpLimits limits;
    Handler handler;
    QByteArray certificatePem;
    QByteArray privateKeyPem;
    bool secure = false;
    quint16 port = 0;
    QString lastError;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer timeout;
    bool running = false;
    bool runAgain = false;
    bool runPosted = false;
    bool stopping = false;
    std::set<Exchange*> exchanges;
    unsigned openConnections = 0;

    // Serves what is ready; a call made while serving (from a handler) runs once more after it.
    void run() {
        if (running) {
            runAgain = true;
            return;
        }
        running = true;
        do {
            runAgain = false;
            MHD_run(mhd);
        } while (runAgain);
        running = false;
        armTimeout();
    }
    // A resumed connection is served at the next turn of the event loop.
    void runSoon() {
        if (runPosted || stopping)
            return;
        runPosted = true;
        QMetaObject::invokeMethod(
            notifier.get(),
            [this] {
                runPosted = false;
                run();
            },
            Qt::QueuedConnection);
    }
    void armTimeout() {
        MHD_UNSIGNED_LONG_LONG ms = 0;
        if (MHD_get_timeout(mhd, &ms) == MHD_YES)
            timeout.start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, INT_MAX)));
        else
            timeout.stop();
    }
};

namespace {

using Daemon = RealHttpService::Daemon;

class Exchange : public HttpExchange {
  public:
    Exchange(Daemon& daemon, MHD_Connection* connection)
        : daemon_(daemon), connection_(connection) {
        daemon_.exchanges.insert(this);
    }
    ~Exchange() override { daemon_.exchanges.erase(this); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const HttpRequest& request() const override { return request_; }
    HttpRequest& mutableRequest() { return request_; }

    void respond(const HttpResponse& response) override {
        if (phase_ == Phase::Handling) {
            queued_ = queue(response);
            phase_ = Phase::Answered;
        } else if (phase_ == Phase::Waiting) {
            pending_ = response;
            phase_ = Phase::Resuming;
            MHD_resume_connection(connection_);
            daemon_.runSoon();
        }
    }

    void drop() override {
        if (phase_ == Phase::Handling) {
            queued_ = MHD_NO;
            phase_ = Phase::Answered;
        }
    }

    void startStream(const HttpResponse& head) override {
        if (phase_ != Phase::Handling)
            return;
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, kStreamBlockBytes, &readStream, this, nullptr);
        addHeaders(response, head);
        queued_ = MHD_queue_response(connection_, static_cast<unsigned>(head.status), response);
        MHD_destroy_response(response);
        phase_ = Phase::Streaming;
    }

    bool send(const QByteArray& chunk) override {
        if (phase_ != Phase::Streaming || broken_)
            return false;
        if (backlog_.size() + chunk.size() > daemon_.limits.maxStreamBacklogBytes) {
            broken_ = true;
            backlog_.clear();
        } else {
            backlog_.append(chunk);
        }
        if (streamSuspended_) {
            streamSuspended_ = false;
            MHD_resume_connection(connection_);
            daemon_.runSoon();
        }
        return !broken_;
    }

    // The access handler's calls once the request is complete: the first hands it to the
    // front, a later one (after a resume) queues the answer that waited.
    MHD_Result complete() {
        if (phase_ == Phase::Resuming && pending_) {
            const HttpResponse response = *std::exchange(pending_, std::nullopt);
            phase_ = Phase::Answered;
            return queue(response);
        }
        if (phase_ != Phase::Reading)
            return MHD_YES;
        phase_ = Phase::Handling;
        daemon_.handler(*this);
        if (phase_ == Phase::Handling) {
            phase_ = Phase::Waiting;
            MHD_suspend_connection(connection_);
            return MHD_YES;
        }
        return queued_;
    }

    // The connection is suspended in every phase that waits for the front; the daemon's end
    // resumes it first (libmicrohttpd must not stop with suspended connections).
    void resumeForShutdown() {
        if (phase_ == Phase::Waiting || streamSuspended_) {
            broken_ = true;
            streamSuspended_ = false;
            phase_ = Phase::Answered;
            MHD_resume_connection(connection_);
        }
    }

    qsizetype discarded = 0;  // bytes of a body beyond the limit, read and dropped

    void gone() {
        if (onGone && !daemon_.stopping)
            onGone();
    }

  private:
    enum class Phase { Reading, Handling, Waiting, Resuming, Answered, Streaming };

    static void addHeaders(MHD_Response* response, const HttpResponse& from) {
        if (!from.contentType.isEmpty())
            MHD_add_response_header(response, "Content-Type", from.contentType.constData());
        for (const auto& [name, value] : from.headers)
            MHD_add_response_header(response, name.constData(), value.constData());
    }

    MHD_Result queue(const HttpResponse& from) {
        MHD_Response* response = MHD_create_response_from_buffer(
            static_cast<size_t>(from.body.size()), const_cast<char*>(from.body.constData()),
            MHD_RESPMEM_MUST_COPY);
        addHeaders(response, from);
        const MHD_Result result =
            MHD_queue_response(connection_, static_cast<unsigned>(from.status), response);
        MHD_destroy_response(response);
        return result;
    }

    static ssize_t readStream(void* self, uint64_t /*position*/, char* buffer, size_t max) {
        auto& exchange = *static_cast<Exchange*>(self);
        if (exchange.broken_)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (exchange.backlog_.isEmpty()) {
            exchange.streamSuspended_ = true;
            MHD_suspend_connection(exchange.connection_);
            return 0;
        }
        const size_t count = std::min(max, static_cast<size_t>(exchange.backlog_.size()));
        std::memcpy(buffer, exchange.backlog_.constData(), count);
        exchange.backlog_.remove(0, static_cast<qsizetype>(count));
        return static_cast<ssize_t>(count);
    }

    Daemon& daemon_;
    MHD_Connection* connection_;
    HttpRequest request_;
    Phase phase_ = Phase::Reading;
    MHD_Result queued_ = MHD_YES;
    std::optional<HttpResponse> pending_;
    QByteArray backlog_;
    bool streamSuspended_ = false;
    bool broken_ = false;
};

MHD_Result collectField(void* fields, MHD_ValueKind /*kind*/, const char* key, const char* value) {
    static_cast<HttpFields*>(fields)->emplace_back(QByteArray(key), QByteArray(value ? value : ""));
    return MHD_YES;
}

void readRequest(Daemon& daemon, MHD_Connection* connection, const char* url, const char* method,
                 HttpRequest& request) {
    request.method = method;
    request.path = url;
    request.secure = daemon.secure;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectField, &request.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectField, &request.query);
    // The request line, and each header line as "name: value\r\n".
    request.headerBytes = request.method.size() + request.path.size() + 12;
    for (const auto& [name, value] : request.headers)
        request.headerBytes += name.size() + value.size() + 4;
    for (const auto& [name, value] : request.query)
        request.headerBytes += name.size() + value.size() + 2;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        request.peerIp = socketAddressText(info->client_addr);
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            request.localIp = socketAddressText(reinterpret_cast<const sockaddr*>(&local));
    }
    bool numeric = false;
    const qlonglong declared = request.header("Content-Length").trimmed().toLongLong(&numeric);
    if (numeric && declared > daemon.limits.maxBodyBytes)
        request.bodyTooLarge = true;
}

MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* upload, size_t* uploadSize,
                     void** context) {
    Daemon& daemon = *static_cast<Daemon*>(self);
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) {
        exchange = new Exchange(daemon, connection);
        *context = exchange;
        readRequest(daemon, connection, url, method, exchange->mutableRequest());
        // An announced body beyond the limit is answered before it is read.
        return exchange->request().bodyTooLarge ? exchange->complete() : MHD_YES;
    }
    if (*uploadSize != 0) {
        // A body of unannounced length (chunked) that outgrows the limit is read on and thrown
        // away, so that its request is answered 413 at its end; one that goes on beyond
        // kLongestDiscardedBody ends its connection without an answer.
        HttpRequest& request = exchange->mutableRequest();
        const auto size = static_cast<qsizetype>(*uploadSize);
        *uploadSize = 0;
        if (request.bodyTooLarge) {
            exchange->discarded += size;
            return exchange->discarded > kLongestDiscardedBody ? MHD_NO : MHD_YES;
        }
        if (request.body.size() + size > daemon.limits.maxBodyBytes) {
            request.bodyTooLarge = true;
            exchange->discarded = request.body.size() + size;
            request.body.clear();
            return MHD_YES;
        }
        request.body.append(upload, size);
        return MHD_YES;
    }
    return exchange->complete();
}

void onCompleted(void* /*self*/, MHD_Connection* /*connection*/, void** context,
                 MHD_RequestTerminationCode /*why*/) {
    auto* exchange = static_cast<Exchange*>(*context);
    *context = nullptr;
    if (exchange == nullptr)
        return;
    exchange->gone();
    delete exchange;
}

// libmicrohttpd's own cap stops accepting at the limit, which leaves further clients waiting in
// the listen queue; this one closes them at once. Its cap stays above as a backstop.
MHD_Result onAccept(void* self, const sockaddr* /*address*/, socklen_t /*length*/) {
    const Daemon& daemon = *static_cast<const Daemon*>(self);
    return daemon.openConnections < daemon.limits.connections ? MHD_YES : MHD_NO;
}

void onConnection(void* self, MHD_Connection* /*connection*/, void** /*context*/,
                  MHD_ConnectionNotificationCode code) {
    Daemon& daemon = *static_cast<Daemon*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        ++daemon.openConnections;
    else if (daemon.openConnections > 0)
        --daemon.openConnections;
}

void onLog(void* self, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    static_cast<Daemon*>(self)->lastError = QString::fromLocal8Bit(text).trimmed();
}

}  // namespace

RealHttpService::RealHttpService() = default;

RealHttpService::~RealHttpService() {
    if (!daemon_ || daemon_->mhd == nullptr)
        return;
    daemon_->stopping = true;
    for (Exchange* exchange : std::set<Exchange*>(daemon_->exchanges))
        exchange->resumeForShutdown();
    MHD_stop_daemon(daemon_->mhd);
}

std::optional<QString> RealHttpService::listen(const QHostAddress& address, quint16 port,
                                               const HttpLimits& limits,
                                               const std::optional<HttpTlsFiles>& tls,
                                               Handler handler) {
    const Listener listener = listenAt(address, port);
    if (listener.fd < 0)
        return QString::fromLocal8Bit(std::strerror(listener.error));
    auto daemon = std::make_unique<Daemon>();
    daemon->limits = limits;
    daemon->handler = std::move(handler);
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    // The per-connection memory holds the request's headers, the body's read buffer and the
    // answer's headers: twice the header limit leaves room for the rest, so that a header
    // section at the limit is still read and answered by the front.
    const auto memory = static_cast<size_t>(2 * limits.maxHeaderBytes + qsizetype{8} * 1024);
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, listener.fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t{2} * limits.connections, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), daemon.get()},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connectionsPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(memory), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), daemon.get()},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onLog), daemon.get()},
    };
    if (tls) {
        // The TLS library may write to a peer that has gone; that must not end the program.
        std::signal(SIGPIPE, SIG_IGN);
        flags |= MHD_USE_TLS;
        daemon->secure = true;
        daemon->certificatePem = tls->certificatePem;
        daemon->privateKeyPem = tls->privateKeyPem;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, daemon->certificatePem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, daemon->privateKeyPem.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    // libmicrohttpd closes the listening socket when it stops, or when it fails to start.
    daemon->mhd = MHD_start_daemon(flags, port, &onAccept, daemon.get(), &onRequest, daemon.get(),
                                   MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (daemon->mhd == nullptr)
        return daemon->lastError.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno))
                                           : daemon->lastError;
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon->mhd, MHD_DAEMON_INFO_BIND_PORT))
        daemon->port = info->port;
    const MHD_DaemonInfo* epoll = MHD_get_daemon_info(daemon->mhd, MHD_DAEMON_INFO_EPOLL_FD);
    Daemon* raw = daemon.get();
    daemon->notifier = std::make_unique<QSocketNotifier>(epoll->epoll_fd, QSocketNotifier::Read);
    QObject::connect(daemon->notifier.get(), &QSocketNotifier::activated, [raw] { raw->run(); });
    daemon->timeout.setSingleShot(true);
    QObject::connect(&daemon->timeout, &QTimer::timeout, [raw] { raw->run(); });
    daemon_ = std::move(daemon);
    daemon_->armTimeout();
    return std::nullopt;
}

quint16 RealHttpService::port() const {
    return daemon_ ? daemon_->port : 0;
}

}  // namespace kestro

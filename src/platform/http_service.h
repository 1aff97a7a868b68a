#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kestro {

using HttpFields = std::vector<std::pair<QByteArray, QByteArray>>;

// One HTTP request as it arrived, its body read within the service's limits.
struct HttpRequest {
    QByteArray method;
    QByteArray path;   // percent-decoded, without the query
    HttpFields query;  // the query's arguments, decoded, in order; a name without '=' has ""
    HttpFields headers;
    QByteArray body;
    // The request line's and the header lines' bytes as they arrived, terminators included.
    qsizetype headerBytes = 0;
    // The body (by its Content-Length or as it arrived) exceeded HttpLimits::maxBodyBytes;
    // `body` is then empty and the connection closes after the answer.
    bool bodyTooLarge = false;
    // Both ends' addresses in the text form of addressText() (an IPv4 peer reaching a socket of
    // both families as dotted decimal, a link-local one with its interface): the peer's, and
    // the one the connection reached.
    QString peerIp;
    QString localIp;
    bool secure = false;

    // The first header of that name (case-insensitive); empty when there is none.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;  // empty: no Content-Type
    QByteArray body;
    HttpFields headers;
};

// A request being answered. It lives until its connection ends; the front keeps it no longer
// than until onGone has been called.
class HttpExchange {
  public:
    virtual ~HttpExchange() = default;
    virtual const HttpRequest& request() const = 0;
    // Answers the request, at once or later; once.
    virtual void respond(const HttpResponse& response) = 0;
    // Ends the connection without an answer (only while the front is handling the request).
    virtual void drop() = 0;
    // Answers with `head` and a body of unknown length that send() writes as it comes.
    virtual void startStream(const HttpResponse& head) = 0;
    // Appends to a stream's body. False when the peer does not keep up: more than
    // HttpLimits::maxStreamBacklogBytes wait to be written; the stream is then closed.
    virtual bool send(const QByteArray& chunk) = 0;

    // Called once when the connection has ended or the exchange is over; then the exchange is
    // destroyed.
    std::function<void()> onGone;
};

struct HttpLimits {
    qsizetype maxHeaderBytes = qsizetype{16} * 1024;
    qsizetype maxBodyBytes = qsizetype{16} * 1024;
    unsigned connections = 128;
    unsigned connectionsPerAddress = 16;
    unsigned idleSeconds = 30;
    qsizetype maxStreamBacklogBytes = qsizetype{64} * 1024;
};

// PEM texts of a server certificate (with its chain) and its private key.
struct HttpTlsFiles {
    QByteArray certificatePem;
    QByteArray privateKeyPem;
};

// An HTTP/1.1 server on one address and port, run from the event loop: connections and
// timeouts are served by its events and never block it.
class HttpService {
  public:
    virtual ~HttpService() = default;
    using Handler = std::function<void(HttpExchange& exchange)>;
    // Listens at `address`:`port` and hands each complete request to `handler`. The address is
    // one of either family (an IPv6 link-local one with its zone), "::" for every address of
    // both, or QHostAddress::Any: every address of both families, of IPv4 alone on a host
    // without IPv6. An error text (the system's) when the port cannot be held.
    virtual std::optional<QString> listen(const QHostAddress& address, quint16 port,
                                          const HttpLimits& limits,
                                          const std::optional<HttpTlsFiles>& tls,
                                          Handler handler) = 0;
    // The port it listens on (useful with port 0).
    virtual quint16 port() const = 0;
};

}  // namespace kestro

#pragma once

#include "platform/datagram_endpoint.h"

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

#include <deque>

namespace kestro {

// Where the endpoint listens and sends: KESTRO_PORT (default 80) as local and remote port,
// KESTRO_BIND (default every local IPv4 address) as local address.
struct EndpointConfig {
    quint16 port = 80;
    QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);

    // Reads the environment; `error` receives a description when a setting is unusable.
    static EndpointConfig fromEnvironment(QString* error);
};

// The UDP endpoint. The socket is bound exclusively (no address sharing) at the first send.
class RealDatagramEndpoint : public QObject, public DatagramEndpoint {
    Q_OBJECT
  public:
    explicit RealDatagramEndpoint(EndpointConfig config);
    ~RealDatagramEndpoint() override;

    void setRemoteHost(const QString& host) override { remoteHost_ = host; }
    QString remoteHost() const override { return remoteHost_; }
    int send(const QByteArray& data) override;
    int sendTo(const QString& ip, const QByteArray& data) override;
    void close() override;
    void setArrivalHandler(std::function<void(const Datagram&)> handler) override {
        handler_ = std::move(handler);
    }

  private:
    // Datagrams read from the socket and not yet delivered, at most.
    static constexpr size_t kMaxQueued = 256;

    void readPending();
    void deliverOne();
    int sendToAddress(const QHostAddress& address, const QByteArray& data);

    EndpointConfig config_;
    QUdpSocket socket_;
    QString remoteHost_;
    bool bindAttempted_ = false;
    bool closed_ = false;
    std::deque<Datagram> queue_;
    std::function<void(const Datagram&)> handler_;
};

}  // namespace kestro

#include "platform/real_datagram_endpoint.h"

#include <QNetworkDatagram>

namespace kestro {

namespace {

int socketErrorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::AddressInUseError:
            return SocketError::AddressInUse;
        case QAbstractSocket::SocketAccessError:
            return SocketError::AccessDenied;
        case QAbstractSocket::SocketAddressNotAvailableError:
            return SocketError::AddressNotAvailable;
        case QAbstractSocket::HostNotFoundError:
            return SocketError::HostNotFound;
        case QAbstractSocket::NetworkError:
            return 10051;  // network unreachable
        case QAbstractSocket::DatagramTooLargeError:
            return 10040;  // message too long
        default:
            return 10022;  // invalid argument
    }
}

QString dottedAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

EndpointConfig EndpointConfig::fromEnvironment(QString* error) {
    EndpointConfig config;
    const QByteArray port = qgetenv("KESTRO_PORT");
    if (!port.isEmpty()) {
        bool ok = false;
        const uint value = port.toUInt(&ok);
        if (ok && value > 0 && value <= 65535) {
            config.port = static_cast<quint16>(value);
        } else if (error) {
            *error =
                QStringLiteral("KESTRO_PORT is not a port number: ") + QString::fromLocal8Bit(port);
        }
    }
    const QByteArray bind = qgetenv("KESTRO_BIND");
    if (!bind.isEmpty()) {
        const QHostAddress address(QString::fromLocal8Bit(bind));
        if (!address.isNull()) {
            config.bindAddress = address;
        } else if (error) {
            *error =
                QStringLiteral("KESTRO_BIND is not an address: ") + QString::fromLocal8Bit(bind);
        }
    }
    return config;
}

RealDatagramEndpoint::RealDatagramEndpoint(EndpointConfig config) : config_(std::move(config)) {
    connect(&socket_, &QUdpSocket::readyRead, this, &RealDatagramEndpoint::readPending);
}

RealDatagramEndpoint::~RealDatagramEndpoint() = default;

void RealDatagramEndpoint::readPending() {
    // Runs from the socket notifier, which Qt never re-enters. Each datagram becomes an event of
    // its own so that its handler may wait and see later datagrams dispatched inside it. The
    // socket is always read empty (the notifier stays armed only then), but at most kMaxQueued
    // datagrams wait for delivery: beyond that they are dropped, as a full receive buffer would.
    while (socket_.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_.receiveDatagram();
        if (closed_ || queue_.size() >= kMaxQueued)
            continue;
        queue_.push_back(Datagram{datagram.data(), dottedAddress(datagram.senderAddress())});
        QMetaObject::invokeMethod(this, &RealDatagramEndpoint::deliverOne, Qt::QueuedConnection);
    }
}

void RealDatagramEndpoint::deliverOne() {
    if (queue_.empty())
        return;
    const Datagram datagram = std::move(queue_.front());
    queue_.pop_front();
    if (!closed_ && handler_)
        handler_(datagram);
}

int RealDatagramEndpoint::send(const QByteArray& data) {
    if (closed_)
        return SocketError::NotASocket;
    if (!bindAttempted_) {
        bindAttempted_ = true;
        if (!socket_.bind(config_.bindAddress, config_.port, QAbstractSocket::DontShareAddress)) {
            return socketErrorNumber(socket_.error());
        }
    }
    const QHostAddress address(remoteHost_);
    if (address.isNull())
        return SocketError::HostNotFound;
    return sendToAddress(address, data);
}

int RealDatagramEndpoint::sendTo(const QString& ip, const QByteArray& data) {
    if (closed_)
        return SocketError::NotASocket;
    const QHostAddress address(ip);
    if (address.isNull())
        return SocketError::HostNotFound;
    return sendToAddress(address, data);
}

int RealDatagramEndpoint::sendToAddress(const QHostAddress& address, const QByteArray& data) {
    if (socket_.state() != QAbstractSocket::BoundState)
        return SocketError::NotASocket;
    if (socket_.writeDatagram(data, address, config_.port) < 0) {
        return socketErrorNumber(socket_.error());
    }
    return SocketError::None;
}

void RealDatagramEndpoint::close() {
    closed_ = true;
    queue_.clear();
    socket_.close();
}

}  // namespace kestro

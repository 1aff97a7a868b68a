#include "secure/real_dtls_endpoint.h"

#include "platform/address_text.h"

#include <QDtls>
#include <QDtlsClientVerifier>
#include <QMetaObject>
#include <QSslCipher>
#include <QSslDiffieHellmanParameters>
#include <QSslPreSharedKeyAuthenticator>
#include <QUdpSocket>

#include <algorithm>

namespace kestro {

namespace {

// Messages a keyed client may send before its handshake is done; the protocol sends one or
// two, so more are a fault of the caller and dropped.
constexpr size_t kMaxUnsent = 16;
// How often a server looks for idle sessions, and how long a handshake may stay unfinished.
constexpr int kSweepIntervalMs = 5'000;
constexpr qint64 kHandshakeLifetimeMs = 10'000;
// A client whose server has stayed silent this long after a send opens a new session with its
// next send: a server that was started again knows nothing of the old one, and DTLS drops
// its records without a word.
constexpr qint64 kSilentServerMs = 10'000;
// Datagrams dispatched in one turn of the event loop before other events get their turn, as
// the plain endpoint reads them.
constexpr int kDispatchesPerTurn = 64;

// A DTLS ClientHello of epoch 0: record type handshake (22), epoch 0, handshake type
// client_hello (1), in a record that fits in the datagram. A client started again from the
// same address and port sends one while the server still holds the old session; anything
// else from a sender without a session is junk.
bool isInitialClientHello(const QByteArray& record) {
    constexpr qsizetype kRecordHeader = 13;
    if (record.size() <= kRecordHeader)
        return false;
    const auto byte = [&record](qsizetype i) { return static_cast<unsigned char>(record[i]); };
    const qsizetype length = (byte(11) << 8) | byte(12);
    return byte(0) == 22 && byte(3) == 0 && byte(4) == 0 && byte(13) == 1 &&
           length <= record.size() - kRecordHeader;
}

// The 2048-bit finite-field group ffdhe2048 of RFC 7919, for the DHE-PSK suites. Qt's own
// default group has 1024 bits, which OpenSSL's default security level refuses, so that without
// this a client offering only DHE-PSK would find no suite in common.
constexpr char kFfdhe2048[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

// Whether `datagram` can come from the peer of an open session using `cipher`: whole DTLS
// records end to end, each of a known type and version, and each of a sealed epoch long enough
// for the cipher's 16-byte tag and, with AES-GCM, its 8-byte explicit nonce. The TLS library
// ends a session for good on some records that fail these checks, where DTLS would drop a bad
// record unread, so one forged datagram from a peer's address would make its session deaf.
// Such datagrams are dropped here, before the library sees them.
bool fitsOpenSession(const QByteArray& datagram, const QSslCipher& cipher) {
    constexpr qsizetype kRecordHeader = 13;
    constexpr int kTag = 16;
    constexpr int kExplicitNonce = 8;
    const int minSealed =
        cipher.name().contains(QLatin1String("GCM")) ? kTag + kExplicitNonce : kTag;
    const auto byteAt = [&datagram](qsizetype i) {
        return static_cast<unsigned char>(datagram[i]);
    };
    qsizetype pos = 0;
    while (datagram.size() - pos >= kRecordHeader) {
        const int type = byteAt(pos);
        const int version = byteAt(pos + 1) << 8 | byteAt(pos + 2);
        const int epoch = byteAt(pos + 3) << 8 | byteAt(pos + 4);
        const int length = byteAt(pos + 11) << 8 | byteAt(pos + 12);
        // change_cipher_spec, alert, handshake, application_data; DTLS 1.2 or 1.0.
        if (type < 20 || type > 23 || (version != 0xfefd && version != 0xfeff) ||
            (epoch != 0 && length < minSealed))
            return false;
        pos += kRecordHeader + length;
    }
    return pos == datagram.size() && pos > 0;
}

// The address a datagram reached: a link-local one with its interface, any other without the
// zone Qt gives every IPv6 destination.
QString destinationText(const QNetworkDatagram& datagram) {
    QHostAddress address = datagram.destinationAddress();
    if (!address.isLinkLocal())
        address.setScopeId(QString());
    return addressText(address);
}

// Whether a socket bound to `bound` can send to `address`.
bool reaches(const QHostAddress& bound, const QHostAddress& address) {
    if (bound.protocol() == QAbstractSocket::AnyIPProtocol)
        return true;
    return asIpv4(bound).has_value() == asIpv4(address).has_value();
}

int socketErrorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::AddressInUseError:
            return SocketError::AddressInUse;
        case QAbstractSocket::SocketAccessError:
            return SocketError::AccessDenied;
        default:
            return SocketError::AddressNotAvailable;
    }
}

}  // namespace

struct RealDtlsEndpoint::Peer {
    std::unique_ptr<QDtls> dtls;
    QUdpSocket* socket = nullptr;  // the one its records come in on and go out through
    QHostAddress address;
    quint16 port = 0;
    QString ip;  // addressText() of `address`
    qint64 startedMs = 0;
    qint64 lastHeardMs = 0;
    // Handshake messages taken from the client; beyond the first hello, its handshake is under
    // way: its client answered the server's flight.
    int handshakeFlights = 1;

    bool open() const { return dtls->isConnectionEncrypted(); }
};

QStringList dtlsCipherNames() {
    return {QStringLiteral("ECDHE-PSK-CHACHA20-POLY1305"),
            QStringLiteral("DHE-PSK-AES256-GCM-SHA384"),
            QStringLiteral("DHE-PSK-AES128-GCM-SHA256")};
}

QSslConfiguration dtlsConfiguration() {
    QSslConfiguration tls = QSslConfiguration::defaultDtlsConfiguration();
    QList<QSslCipher> ciphers;
    for (const QString& name : dtlsCipherNames()) {
        const QSslCipher cipher(name);
        if (!cipher.isNull())
            ciphers.append(cipher);
    }
    tls.setProtocol(QSsl::DtlsV1_2);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setCiphers(ciphers);
    // Read as DER: Qt 6.4's OpenSSL backend leaks what it allocates when it reads PEM.
    tls.setDiffieHellmanParameters(QSslDiffieHellmanParameters::fromEncoded(
        QByteArray::fromBase64(QByteArray(kFfdhe2048)
                                   .replace("-----BEGIN DH PARAMETERS-----", "")
                                   .replace("-----END DH PARAMETERS-----", "")),
        QSsl::Der));
    return tls;
}

RealDtlsEndpoint::RealDtlsEndpoint(DtlsEndpointConfig config, TimeService& time)
    : config_(std::move(config)), time_(time), tls_(dtlsConfiguration()) {}

RealDtlsEndpoint::~RealDtlsEndpoint() {
    close();
}

std::unique_ptr<QDtls> RealDtlsEndpoint::newDtls(bool serverMode, QUdpSocket* socket) {
    auto dtls =
        std::make_unique<QDtls>(serverMode ? QSslSocket::SslServerMode : QSslSocket::SslClientMode);
    dtls->setDtlsConfiguration(tls_);
    QDtls* raw = dtls.get();
    if (serverMode) {
        connect(raw, &QDtls::pskRequired, this, [this](QSslPreSharedKeyAuthenticator* auth) {
            for (const PresharedKey& key : config_.keys) {
                if (key.identity == auth->identity()) {
                    auth->setPreSharedKey(key.key);
                    return;
                }
            }
            // No key for this identity: the handshake fails.
        });
    } else {
        connect(raw, &QDtls::pskRequired, this, [this](QSslPreSharedKeyAuthenticator* auth) {
            if (config_.keys.empty())
                return;
            auth->setIdentity(config_.keys.front().identity);
            auth->setPreSharedKey(config_.keys.front().key);
        });
    }
    connect(raw, &QDtls::handshakeTimeout, this, [this, raw, socket] {
        if (!closed_)
            raw->handleTimeout(socket);
    });
    return dtls;
}

int RealDtlsEndpoint::bindSockets() {
    const std::vector<QHostAddress>& addresses = config_.endpoint.bindAddresses;
    if (addresses.empty()) {
        // Qt binds QHostAddress::Any as "::" for both families.
        const int error = bindSocket(QHostAddress(QHostAddress::Any));
        if (error == SocketError::AddressNotAvailable)  // a host without IPv6
            return bindSocket(QHostAddress(QHostAddress::AnyIPv4));
        return error;
    }
    for (const QHostAddress& address : addresses) {
        // "::" takes both families, as the plain endpoint's does.
        const bool everyAddress = address == QHostAddress(QHostAddress::AnyIPv6);
        if (const int error = bindSocket(everyAddress ? QHostAddress(QHostAddress::Any) : address);
            error != SocketError::None) {
            sockets_.clear();
            return error;
        }
    }
    return SocketError::None;
}

int RealDtlsEndpoint::bindSocket(const QHostAddress& address) {
    auto socket = std::make_unique<QUdpSocket>();
    // Not shared: the port belongs to one copy only, as the plain one does.
    if (!socket->bind(address, config_.endpoint.port, QAbstractSocket::DontShareAddress))
        return socketErrorNumber(socket->error());
    QUdpSocket* raw = socket.get();
    connect(raw, &QUdpSocket::readyRead, this, [this, raw] { readPending(raw); });
    sockets_.push_back(Socket{std::move(socket), address});
    return SocketError::None;
}

QUdpSocket* RealDtlsEndpoint::socketFor(const QHostAddress& address) const {
    for (const Socket& socket : sockets_) {
        if (reaches(socket.bound, address))
            return socket.udp.get();
    }
    return nullptr;
}

void RealDtlsEndpoint::readPending(QUdpSocket* socket) {
    while (!closed_ && socket->hasPendingDatagrams()) {
        QNetworkDatagram datagram = socket->receiveDatagram();
        if (waiting_.size() >= static_cast<size_t>(config_.maxWaiting))
            continue;  // as a full receive buffer would
        waiting_.push_back(Received{socket, std::move(datagram)});
    }
    if (!waiting_.empty() && !dispatchPosted_) {
        dispatchPosted_ = true;
        QMetaObject::invokeMethod(this, &RealDtlsEndpoint::dispatchWaiting, Qt::QueuedConnection);
    }
}

void RealDtlsEndpoint::dispatchWaiting() {
    dispatchPosted_ = false;
    for (int i = 0; i < kDispatchesPerTurn && !closed_ && !waiting_.empty(); ++i) {
        const Received received = std::move(waiting_.front());
        waiting_.pop_front();
        // While more wait, one dispatch stays posted, so that a handler that pumps events sees
        // the next datagram nested inside it; one post per turn, not one per datagram, which
        // would cost a wake-up of the event loop each.
        if (!waiting_.empty() && !dispatchPosted_) {
            dispatchPosted_ = true;
            QMetaObject::invokeMethod(this, &RealDtlsEndpoint::dispatchWaiting,
                                      Qt::QueuedConnection);
        }
        handle(received);
    }
}

void RealDtlsEndpoint::handle(const Received& received) {
    if (config_.server)
        handleAtServer(received);
    else
        handleAtClient(received);
}

RealDtlsEndpoint::Peer* RealDtlsEndpoint::findPeer(const QUdpSocket* socket,
                                                   const QHostAddress& address, quint16 port) {
    for (const std::unique_ptr<Peer>& peer : peers_) {
        if (peer->port == port && peer->socket == socket && peer->address == address)
            return peer.get();
    }
    return nullptr;
}

void RealDtlsEndpoint::handleAtServer(const Received& received) {
    const QNetworkDatagram& datagram = received.datagram;
    const QByteArray& bytes = datagram.data();
    Peer* peer = findPeer(received.socket, datagram.senderAddress(),
                          static_cast<quint16>(datagram.senderPort()));
    if (peer == nullptr || (peer->open() && isInitialClientHello(bytes))) {
        startServerSession(received, peer);
        return;
    }
    // A peer counts as heard only by what passes the checks: a forger of its address neither
    // keeps its session from ending when idle nor moves it in the order of eviction.
    QDtls& dtls = *peer->dtls;
    if (!peer->open()) {
        if (!dtls.doHandshake(peer->socket, bytes) || dtls.dtlsError() != QDtlsError::NoError) {
            report(SecureChannelEvent::Kind::HandshakeFailed, peer->ip, dtls.dtlsErrorString());
            dropPeer(peer, false);
            return;
        }
        peer->lastHeardMs = time_.monotonicMs();
        ++peer->handshakeFlights;
        if (peer->open())
            makeRoomForSession(peer);
        return;
    }
    if (!fitsOpenSession(bytes, dtls.sessionCipher())) {
        report(SecureChannelEvent::Kind::RecordRejected, peer->ip);
        return;
    }
    const QByteArray plain = dtls.decryptDatagram(peer->socket, bytes);
    if (plain.isEmpty()) {
        if (dtls.dtlsError() == QDtlsError::RemoteClosedConnectionError) {
            dropPeer(peer, false);
        } else {
            // Replayed, altered, of another session's keys, or no record at all: DTLS drops
            // such a record without a word, and so do we, but it is counted.
            report(SecureChannelEvent::Kind::RecordRejected, peer->ip);
        }
        return;
    }
    peer->lastHeardMs = time_.monotonicMs();
    const QString ip = peer->ip;
    deliver(plain, datagram, ip);
}

void RealDtlsEndpoint::startServerSession(const Received& received, Peer* replaced) {
    const QNetworkDatagram& datagram = received.datagram;
    const QHostAddress address = datagram.senderAddress();
    const auto port = static_cast<quint16>(datagram.senderPort());
    // Stateless until the sender has shown it receives at its address: the first ClientHello
    // gets a HelloVerifyRequest with a cookie, no bigger than the hello itself. A hello without
    // a cookie, or with one made for another address, is answered so; anything else is
    // dropped without a word, as DTLS does, and counted.
    const QString ip = addressText(address);
    if (!verifier_->verifyClient(received.socket, datagram.data(), address, port)) {
        if (verifier_->dtlsError() != QDtlsError::NoError || !isInitialClientHello(datagram.data()))
            report(SecureChannelEvent::Kind::RecordRejected, ip);
        return;
    }
    if (!admitHello(ip)) {
        report(SecureChannelEvent::Kind::HandshakeFailed, ip,
               QStringLiteral("too many handshakes from this address"));
        return;
    }
    if (replaced != nullptr)
        dropPeer(replaced, false);
    if (!makeRoomForHandshake(address)) {
        report(SecureChannelEvent::Kind::HandshakeFailed, ip,
               QStringLiteral("every handshake place is taken by handshakes under way"));
        return;
    }
    auto peer = std::make_unique<Peer>();
    peer->dtls = newDtls(true, received.socket);
    peer->socket = received.socket;
    peer->address = address;
    peer->port = port;
    peer->ip = ip;
    peer->startedMs = time_.monotonicMs();
    peer->lastHeardMs = peer->startedMs;
    if (!peer->dtls->setPeer(address, port) ||
        !peer->dtls->doHandshake(peer->socket, datagram.data())) {
        report(SecureChannelEvent::Kind::HandshakeFailed, peer->ip, peer->dtls->dtlsErrorString());
        return;
    }
    peers_.push_back(std::move(peer));
}

bool RealDtlsEndpoint::makeRoomForHandshake(const QHostAddress& address) {
    const auto leastRecentOf = [this](const auto& counts) {
        Peer* leastRecent = nullptr;
        int inProgress = 0;
        for (const std::unique_ptr<Peer>& peer : peers_) {
            if (peer->open() || !counts(*peer))
                continue;
            ++inProgress;
            if (leastRecent == nullptr || peer->lastHeardMs < leastRecent->lastHeardMs)
                leastRecent = peer.get();
        }
        return std::pair{leastRecent, inProgress};
    };
    // The address's own first: its newest hello replaces its oldest handshake.
    for (;;) {
        const auto [oldest, ofAddress] =
            leastRecentOf([&address](const Peer& peer) { return peer.address == address; });
        if (oldest == nullptr || ofAddress < config_.maxHandshakesPerAddress)
            break;
        dropPeer(oldest, false);
    }
    if (leastRecentOf([](const Peer&) { return true; }).second < config_.maxHandshakes)
        return true;
    Peer* fresh = leastRecentOf([](const Peer& peer) { return peer.handshakeFlights == 1; }).first;
    if (fresh == nullptr)
        return false;
    dropPeer(fresh, false);
    return true;
}

bool RealDtlsEndpoint::admitHello(const QString& ip) {
    // Bounded by the addresses that passed the cookie check within a second.
    constexpr size_t kMaxAddressesCounted = 4096;
    const qint64 now = time_.monotonicMs();
    if (hellos_.size() >= kMaxAddressesCounted) {
        std::erase_if(hellos_,
                      [now](const auto& entry) { return now - entry.second.sinceMs >= 1000; });
        if (hellos_.size() >= kMaxAddressesCounted)
            hellos_.clear();
    }
    HelloCount& hellos = hellos_[ip];
    if (hellos.count == 0 || now - hellos.sinceMs >= 1000) {
        hellos.sinceMs = now;
        hellos.count = 0;
    }
    if (hellos.count >= config_.maxHellosPerAddressPerSecond)
        return false;
    ++hellos.count;
    return true;
}

void RealDtlsEndpoint::makeRoomForSession(const Peer* newcomer) {
    Peer* leastRecent = nullptr;
    int open = 0;
    for (const std::unique_ptr<Peer>& peer : peers_) {
        if (!peer->open())
            continue;
        ++open;
        if (peer.get() != newcomer &&
            (leastRecent == nullptr || peer->lastHeardMs < leastRecent->lastHeardMs))
            leastRecent = peer.get();
    }
    if (leastRecent != nullptr && open > config_.maxSessions)
        dropPeer(leastRecent, true);
}

void RealDtlsEndpoint::dropPeer(Peer* peer, bool tellPeer) {
    const auto it =
        std::find_if(peers_.begin(), peers_.end(),
                     [peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
    if (it == peers_.end())
        return;
    if (tellPeer && peer->open() && !closed_)
        peer->dtls->shutdown(peer->socket);
    peers_.erase(it);
}

void RealDtlsEndpoint::sweepIdle() {
    const qint64 now = time_.monotonicMs();
    std::vector<Peer*> expired;
    for (const std::unique_ptr<Peer>& peer : peers_) {
        const bool idle = now - peer->lastHeardMs >= config_.idleMs;
        const bool stalled = !peer->open() && now - peer->startedMs >= kHandshakeLifetimeMs;
        if (stalled)
            report(SecureChannelEvent::Kind::HandshakeFailed, peer->ip,
                   QStringLiteral("handshake not completed"));
        if (idle || stalled)
            expired.push_back(peer.get());
    }
    for (Peer* peer : expired)
        dropPeer(peer, true);
}

void RealDtlsEndpoint::handleAtClient(const Received& received) {
    const QNetworkDatagram& datagram = received.datagram;
    if (!server_ || received.socket != server_->socket || datagram.senderPort() != server_->port ||
        addressText(datagram.senderAddress()) != server_->ip)
        return;  // only the server's records are read
    heardFromServer_ = true;
    QDtls& dtls = *server_->dtls;
    if (!server_->open()) {
        if (problem_.isEmpty() && (!dtls.doHandshake(server_->socket, datagram.data()) ||
                                   dtls.dtlsError() != QDtlsError::NoError)) {
            problem_ = dtls.dtlsErrorString();
            unsent_.clear();
        }
        if (server_->open())
            flushWaiting();
        return;
    }
    if (!fitsOpenSession(datagram.data(), dtls.sessionCipher()))
        return;
    const QByteArray plain = dtls.decryptDatagram(server_->socket, datagram.data());
    if (plain.isEmpty()) {
        if (dtls.dtlsError() == QDtlsError::RemoteClosedConnectionError)
            server_.reset();  // the server ended the session; the next send opens another
        return;
    }
    // Only a record sealed with the session's keys shows that the server still knows it.
    unansweredSinceMs_.reset();
    const QString ip = server_->ip;
    deliver(plain, datagram, ip);
}

void RealDtlsEndpoint::startClientSession(const QHostAddress& address) {
    problem_.clear();
    unsent_.clear();  // what waited was meant for the session this one replaces
    heardFromServer_ = false;
    unansweredSinceMs_.reset();
    server_ = std::make_unique<Peer>();
    server_->socket = socketFor(address);
    server_->dtls = newDtls(false, server_->socket);
    server_->address = address;
    server_->port = config_.endpoint.port;
    server_->ip = addressText(address);
    server_->startedMs = time_.monotonicMs();
    if (!server_->dtls->setPeer(address, server_->port) ||
        !server_->dtls->doHandshake(server_->socket))
        problem_ = server_->dtls->dtlsErrorString();
}

void RealDtlsEndpoint::flushWaiting() {
    std::vector<QByteArray> unsent;
    unsent.swap(unsent_);
    for (const QByteArray& data : unsent)
        server_->dtls->writeDatagramEncrypted(server_->socket, data);
}

void RealDtlsEndpoint::deliver(const QByteArray& plain, const QNetworkDatagram& datagram,
                               const QString& ip) {
    if (!handler_)
        return;
    handler_(Datagram{plain, ip, destinationText(datagram),
                      static_cast<int>(datagram.interfaceIndex()),
                      static_cast<quint16>(datagram.senderPort()), true});
}

int RealDtlsEndpoint::send(const QByteArray& data) {
    if (closed_)
        return SocketError::NotASocket;
    if (!bindAttempted_) {
        bindAttempted_ = true;
        bindError_ = bindSockets();
        if (bindError_ != SocketError::None)
            return bindError_;
        if (config_.server) {
            verifier_ = std::make_unique<QDtlsClientVerifier>();
            sweep_ = time_.startTimer(kSweepIntervalMs, [this] { sweepIdle(); });
        }
    }
    if (sockets_.empty())
        return SocketError::NotASocket;
    if (config_.server)
        return sendTo(remoteHost_, data, QString());
    const std::optional<QHostAddress> address = parseAddressLiteral(remoteHost_);
    if (!address)
        return SocketError::HostNotFound;
    if (socketFor(*address) == nullptr)
        return SocketError::AddressNotAvailable;
    const bool serverSilent =
        unansweredSinceMs_ && time_.monotonicMs() - *unansweredSinceMs_ >= kSilentServerMs;
    if (!server_ || server_->address != *address || (!problem_.isEmpty() && !server_->open()) ||
        (server_->open() && serverSilent))
        startClientSession(*address);
    if (!unansweredSinceMs_)
        unansweredSinceMs_ = time_.monotonicMs();
    if (server_->open()) {
        server_->dtls->writeDatagramEncrypted(server_->socket, data);
    } else if (problem_.isEmpty() && unsent_.size() < kMaxUnsent) {
        unsent_.push_back(data);
    }
    return SocketError::None;
}

int RealDtlsEndpoint::sendTo(const QString& ip, const QByteArray& data, const QString& localIp) {
    Q_UNUSED(localIp);  // a session's records go back the way it came
    if (closed_ || sockets_.empty())
        return SocketError::NotASocket;
    if (!config_.server) {
        if (!server_ || !server_->open() || server_->ip != ip)
            return SocketError::HostNotFound;
        server_->dtls->writeDatagramEncrypted(server_->socket, data);
        return SocketError::None;
    }
    Peer* latest = nullptr;
    for (const std::unique_ptr<Peer>& peer : peers_) {
        if (peer->ip == ip && peer->open() &&
            (latest == nullptr || peer->lastHeardMs >= latest->lastHeardMs))
            latest = peer.get();
    }
    if (latest == nullptr)
        return SocketError::HostNotFound;
    latest->dtls->writeDatagramEncrypted(latest->socket, data);
    return SocketError::None;
}

void RealDtlsEndpoint::close() {
    if (closed_)
        return;
    closed_ = true;
    sweep_.reset();
    waiting_.clear();
    for (const std::unique_ptr<Peer>& peer : peers_) {
        if (peer->open())
            peer->dtls->shutdown(peer->socket);
    }
    if (server_ && server_->open())
        server_->dtls->shutdown(server_->socket);
    peers_.clear();
    server_.reset();
    for (const Socket& socket : sockets_) {
        socket.udp->disconnect(this);
        socket.udp->close();
    }
}

SessionState RealDtlsEndpoint::sessionState() const {
    if (config_.server)
        return SessionState::None;
    if (!problem_.isEmpty())
        return SessionState::Failed;
    if (server_ && server_->open())
        return SessionState::Open;
    return heardFromServer_ ? SessionState::Negotiating : SessionState::Opening;
}

void RealDtlsEndpoint::report(SecureChannelEvent::Kind kind, const QString& ip,
                              const QString& detail) {
    if (onEvent)
        onEvent(SecureChannelEvent{kind, ip, detail});
}

}  // namespace kestro

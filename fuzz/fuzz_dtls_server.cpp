// The DTLS reader of a keyed server (RealDtlsEndpoint, server mode) on hostile datagrams, over
// real loopback sockets. Per input: a fresh endpoint, a peer that completes a real handshake
// with it, then the input's datagrams as they are, from that peer's address and port (into
// its open session) or from a stranger (into the cookie exchange), and last one "ping" sealed
// in the peer's session. The endpoint handles datagrams in arrival order, so when the ping
// comes out, every datagram before it has been read. Nothing but that ping may reach the
// handler: bytes that were not sealed with the key never pass as a message.
//
// Input: up to kMaxDatagrams records of [from the stranger (bit 0)] [length] [bytes...].
#include "fakes/fake_time_service.h"
#include "fuzz_support.h"
#include "secure/real_dtls_endpoint.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDtls>
#include <QNetworkDatagram>
#include <QSslPreSharedKeyAuthenticator>
#include <QUdpSocket>

using namespace kestro;

namespace {

constexpr int kMaxDatagrams = 32;
constexpr int kPatienceMs = 2000;
const QHostAddress kServer(QStringLiteral("127.0.0.81"));
const QHostAddress kPeer(QStringLiteral("127.0.0.82"));
const QHostAddress kStranger(QStringLiteral("127.0.0.83"));
const QByteArray kIdentity = "fuzz";
const QByteArray kKey(kKeyBytes, '\x5a');

quint16 serverPort() {
    static const quint16 port = [] {
        QUdpSocket probe;
        probe.bind(kServer, 0);
        return probe.localPort();
    }();
    return port;
}

// The keyed client's side: Qt's QDtls with the suites the program offers.
struct Peer {
    Peer() : dtls(QSslSocket::SslClientMode) {
        dtls.setDtlsConfiguration(dtlsConfiguration());
        QObject::connect(&dtls, &QDtls::pskRequired, [](QSslPreSharedKeyAuthenticator* auth) {
            auth->setIdentity(kIdentity);
            auth->setPreSharedKey(kKey);
        });
        socket.bind(kPeer, 0);
        dtls.setPeer(kServer, serverPort());
    }

    // Runs the handshake, letting the endpoint (same thread) take its turns.
    bool handshake() {
        if (!dtls.doHandshake(&socket))
            return false;
        const QDeadlineTimer deadline(kPatienceMs);
        while (!dtls.isConnectionEncrypted() && dtls.dtlsError() == QDtlsError::NoError &&
               !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            while (socket.hasPendingDatagrams())
                dtls.doHandshake(&socket, socket.receiveDatagram().data());
        }
        return dtls.isConnectionEncrypted();
    }

    QUdpSocket socket;
    QDtls dtls;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ensureApplication();
    testing::FakeTimeService time;
    DtlsEndpointConfig config;
    config.endpoint.bindAddresses = {kServer};
    config.endpoint.port = serverPort();
    config.server = true;
    config.keys = {PresharedKey{kIdentity, kKey}};
    RealDtlsEndpoint endpoint(config, time);
    QList<QByteArray> delivered;
    endpoint.setArrivalHandler([&](const Datagram& d) { delivered.append(d.data); });
    // The first send binds the port; with no session to answer it goes nowhere.
    endpoint.setRemoteHost(kServer.toString());
    endpoint.send("ping");

    Peer peer;
    if (!peer.handshake())
        __builtin_trap();  // the endpoint must serve a keyed peer
    QUdpSocket stranger;
    stranger.bind(kStranger, 0);

    fuzzing::ByteReader in(data, size);
    for (int i = 0; i < kMaxDatagrams && !in.atEnd(); ++i) {
        const bool fromStranger = (in.byte() & 1u) != 0;
        const QByteArray datagram = in.bytes(in.byte());
        (fromStranger ? stranger : peer.socket).writeDatagram(datagram, kServer, serverPort());
    }
    peer.dtls.writeDatagramEncrypted(&peer.socket, "ping");
    const QDeadlineTimer deadline(kPatienceMs);
    while (delivered.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    // Deaf to its keyed peer after hostile datagrams, or something unsealed passed.
    if (delivered != QList<QByteArray>{QByteArrayLiteral("ping")})
        __builtin_trap();
    return 0;
}

#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace kestro {

struct Datagram {
    QByteArray data;
    QString senderIp;  // dotted decimal
    // The local address the datagram reached, dotted decimal: the address a reply goes out
    // from. For a datagram sent to a broadcast address it is the arrival interface's own
    // address. Empty when the host did not tell.
    QString localIp;
    // The index of the interface it arrived on (as if_nametoindex numbers them); 0 = unknown.
    int interfaceIndex = 0;
    // The port it was sent from.
    quint16 senderPort = 0;
    // True when the endpoint itself has shown that the sender receives what is sent to its
    // address: a datagram of a secure session, whose handshake's cookie exchange did.
    bool returnProven = false;
};

// Socket error numbers the program tests or reports; they keep their Windows Sockets values.
namespace SocketError {
constexpr int None = 0;
constexpr int AccessDenied = 10013;  // privileged port without the right to bind it
constexpr int NotASocket = 10038;    // endpoint already closed
constexpr int AddressNotAvailable = 10049;
constexpr int AddressInUse = 10048;  // another program holds the local port
constexpr int HostNotFound = 11001;  // RemoteHost empty or not an address
}  // namespace SocketError

// What a keyed endpoint tells the layers above about the peers that failed its checks.
struct SecureChannelEvent {
    enum class Kind {
        HandshakeFailed,  // wrong key, unknown identity, a broken or abandoned handshake
        RecordRejected,   // a record replayed, altered, of another session, or not DTLS
    };
    Kind kind;
    QString peerIp;  // dotted decimal
    QString detail;  // the TLS library's words, for a failed handshake
};

// The state of the secure session of a keyed client with its server; an endpoint that sends
// in the clear has none.
// Opening: nothing heard from the server yet; Negotiating: it answered, the handshake is not
// done (a key it does not accept makes a handshake stall there: DTLS drops what fails its
// checks without a word).
enum class SessionState { None, Opening, Negotiating, Open, Failed };

// The program's one datagram endpoint. Both ends use the same port as local and remote port.
class DatagramEndpoint {
  public:
    virtual ~DatagramEndpoint() = default;

    virtual void setRemoteHost(const QString& host) = 0;
    virtual QString remoteHost() const = 0;

    // Sends `data` as one datagram to RemoteHost. The first send attempt binds the local port;
    // from then on the endpoint receives, whether this send succeeded or not.
    // Returns SocketError::None or the error number of the failure.
    virtual int send(const QByteArray& data) = 0;

    // Sends `data` as one datagram to `ip` (dotted decimal) at the remote port, from the local
    // address `localIp` (a Datagram's localIp, so that a reply leaves from the address its
    // request reached), or from the address the host chooses when `localIp` is empty.
    virtual int sendTo(const QString& ip, const QByteArray& data, const QString& localIp) = 0;

    // The error of the bind that the first send attempted: SocketError::None before the first
    // send and once the endpoint holds its port. An endpoint whose bind failed receives
    // nothing, whatever its sends report.
    virtual int bindError() const = 0;

    // Stops receiving for good; later sends fail with SocketError::NotASocket.
    virtual void close() = 0;

    // `handler` runs once per arrived datagram, each as an event of its own, so that one
    // handler may pump events and see the next datagram dispatched nested inside it.
    virtual void setArrivalHandler(std::function<void(const Datagram&)> handler) = 0;

    // A keyed client's session with RemoteHost, and why it failed (empty unless Failed).
    virtual SessionState sessionState() const { return SessionState::None; }
    virtual QString sessionProblem() const { return {}; }
};

}  // namespace kestro

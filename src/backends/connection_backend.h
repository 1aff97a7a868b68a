#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace kestro {

// Connection states, numbered as the wire carries them. A backend reports every state in these
// codes (the intermediate ones it knows, then Connected); the server passes them on unchanged
// in "status:" messages, and the clients and watchers read them as numbers.
namespace ConnState {
constexpr quint32 OpenPort = 0;
constexpr quint32 PortOpened = 1;
constexpr quint32 ConnectDevice = 2;
constexpr quint32 DeviceConnected = 3;
constexpr quint32 Authenticate = 5;
constexpr quint32 Authenticated = 14;
constexpr quint32 Connected = 8192;
constexpr quint32 Disconnected = 8193;
}  // namespace ConnState

// A connection manager of the host: the one thing a new uplink backend implements. Every call
// is made on the event thread and returns at once; a backend that talks to another process
// does so asynchronously and answers from what it knows now.
//
// The contract every backend keeps (the backend contract test checks it):
// - Names are 8-bit Latin-1 bytes, as they travel on the wire. An entry whose name does not
//   fit in Latin-1 is left out of the phonebook.
// - phonebookEntries() lists each name once, in a stable order.
// - Handles start at 1, are unique for the life of the backend and never reused;
//   activeConnections() lists the connections in the order they were dialed (or first seen).
// - dial() starts a connection of an existing entry and returns at once. The connection may
//   appear in activeConnections() later, and then moves through the ConnState codes, ending
//   at Connected. Dialing an unknown entry, or one already being dialed or up, changes nothing.
// - A connection whose line has ended reports Disconnected until it leaves the list.
// - hangUp() ends a listed connection; it leaves activeConnections() at once. An unknown
//   handle changes nothing.
// - connectionState() and byteCounters() answer nullopt for a handle that is not listed.
//   Counters count bytes since the connection came up (or since the interface appeared) and
//   only grow, apart from wrapping.
// - After every change of what the calls above answer (a connection appears, moves to another
//   state or leaves the list; a dial failure becomes known), the backend calls its change
//   listener once, from the event loop, when the change is complete and readable: a listener
//   that reads each state as it is told sees every state the connection passes through, in
//   order. Never from inside one of the calls above: their caller knows what it changed.
//   Counters are not changes. A listener that is told of nothing new must cope (a backend may
//   announce more often than needed, never less).
class ConnectionBackend {
  public:
    struct Connection {
        quint32 handle = 0;  // never 0
        QByteArray entryName;
    };
    struct ByteCounters {
        quint64 transmitted = 0;
        quint64 received = 0;
    };

    virtual ~ConnectionBackend() = default;

    virtual QList<QByteArray> phonebookEntries() = 0;
    virtual QList<Connection> activeConnections() = 0;
    virtual std::optional<quint32> connectionState(quint32 handle) = 0;
    virtual void hangUp(quint32 handle) = 0;
    virtual void dial(const QByteArray& entryName) = 0;
    virtual std::optional<ByteCounters> byteCounters(quint32 handle) = 0;
    // Why the latest dial of `entryName` failed, once the backend knows it failed: a short text for
    // the server's user (an error name and text, an exit status and its meaning). Each failure is
    // answered once; nullopt while none is known.
    virtual std::optional<QString> takeDialFailure(const QByteArray& entryName) {
        Q_UNUSED(entryName);
        return std::nullopt;
    }

    // The network interfaces of the listed connections, as far as the backend knows them: the
    // interfaces the uplink's traffic arrives on, each name once. A server acts on no datagram
    // that arrives on one of them. Empty when it knows none, which is the default.
    virtual QStringList uplinkInterfaces() { return {}; }

    // One listener; setting another replaces it, an empty one removes it. The listener may call
    // every query above; it must not dial, hang up or handle events.
    void setChangeListener(std::function<void()> listener) {
        changeListener_ = std::move(listener);
    }

  protected:
    void announceChange() {
        if (changeListener_)
            changeListener_();
    }

  private:
    std::function<void()> changeListener_;
};

}  // namespace kestro

#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <optional>

namespace kestro {

// What a connection manager of the host must offer so that the remote access calls, the
// dialers and the line statistics can be served from it. Names are 8-bit (Latin-1) bytes.
class RasBackend {
  public:
    struct Connection {
        quint32 handle = 0;  // never 0
        QByteArray entryName;
    };
    struct ByteCounters {
        quint64 transmitted = 0;
        quint64 received = 0;
    };

    virtual ~RasBackend() = default;

    virtual QList<QByteArray> phonebookEntries() = 0;
    // Active connections in the order they were dialed.
    virtual QList<Connection> activeConnections() = 0;
    // Connection state of a handle; nullopt when no such connection exists.
    virtual std::optional<quint32> connectionState(quint32 handle) = 0;
    virtual void hangUp(quint32 handle) = 0;
    // Starts dialing an entry and returns at once.
    virtual void dial(const QByteArray& entryName) = 0;
    virtual std::optional<ByteCounters> byteCounters(quint32 handle) = 0;
};

}  // namespace kestro

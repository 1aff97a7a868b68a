#pragma once

#include "backends/connection_backend.h"
#include "ras/remote_access.h"

namespace kestro {

// The remote access calls served from a connection manager. Records follow the layouts of
// RemoteAccess; only the record versions of those sizes are accepted.
class BackendRemoteAccess : public RemoteAccess {
  public:
    // A required count or record pointer was null.
    static constexpr quint32 InvalidParameter = 87;

    // `name`: the backend's name as KESTRO_RAS selects it, for serviceName().
    explicit BackendRemoteAccess(ConnectionBackend& backend, QString name = {})
        : backend_(backend), name_(std::move(name)) {}

    // When the buffer cannot hold every record, nothing is written: *byteCount receives the
    // size needed, the count the number of records there are, and the answer is
    // BufferTooSmall. A null buffer asks for the size in the same way.
    quint32 enumEntries(const char* reserved, const char* phonebook, quint8* buffer,
                        quint32* byteCount, quint32* entryCount) override;
    quint32 enumConnections(quint8* buffer, quint32* byteCount, quint32* connectionCount) override;
    // InvalidHandle when no connection has this handle.
    quint32 getConnectStatus(quint32 handle, quint8* statusRecord) override;
    // InvalidHandle when no connection has this handle; nothing is forwarded then.
    quint32 hangUp(quint32 handle) override;
    // InvalidParameter for a null name or reason, or a reason buffer of 0 bytes.
    quint32 getDialFailure(const char* entryName, char* reason, quint32 reasonBytes) override;
    // Forwards the backend's change announcements.
    quint32 connectionNotification(std::function<void()> onChange) override;
    QStringList uplinkInterfaces() override { return backend_.uplinkInterfaces(); }
    std::optional<ConnectionBackend::ByteCounters> connectionTraffic(quint32 handle) override {
        return backend_.byteCounters(handle);
    }
    QString serviceName() const override { return name_; }

  private:
    ConnectionBackend& backend_;
    QString name_;
};

}  // namespace kestro

#pragma once

#include "backends/connection_backend.h"

#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace kestro {

// This layer stands where the host's remote access service and system dialer would be, and
// keeps their shape on purpose:
// - A dial leaves the dial-up code as a dialer command line (rasphone -t "NAME"), goes through
//   the Launcher, and comes back here as an entry name that DialerLauncher hands to the
//   backend. The command line is the contract between the two; it is not a detour to remove.
// - Phonebook entries, connections and states leave the backend as lists and are packed here
//   into fixed-size, zero-filled records, which the dial-up queries unpack field by field,
//   with the cuts and NUL handling their answers depend on. Handing the lists through would
//   skip exactly the behaviour those queries are tested for.
//
// The remote access service, as four calls on caller-owned record buffers.
//
// Record layouts (little-endian, sizes as written into dwSize of the first record):
//   entry name record  264 bytes: dwSize at 0, entry name at 4 (257 bytes, NUL-terminated)
//   connection record  412 bytes: dwSize at 0, handle at 4, entry name at 8 (257 bytes)
//   connection status  160 bytes: dwSize at 0, connection state at 4, error at 8
// Return codes are 0 for success or one of the RasError values.
namespace RasError {
constexpr quint32 Success = 0;
constexpr quint32 InvalidHandle = 6;
constexpr quint32 BufferTooSmall = 603;
constexpr quint32 InvalidSize = 632;
// getDialFailure: no failure of that entry's latest dial is known (yet).
constexpr quint32 NoDialFailure = 0xFFFF'FF01;
}  // namespace RasError

namespace RasRecord {
constexpr quint32 EntryNameSize = 264;
constexpr quint32 ConnectionSize = 412;
constexpr quint32 StatusSize = 160;
constexpr int NameFieldBytes = 257;
constexpr int EntryNameOffset = 4;
constexpr int ConnectionHandleOffset = 4;
constexpr int ConnectionNameOffset = 8;
constexpr int StatusStateOffset = 4;
}  // namespace RasRecord

class RemoteAccess {
  public:
    virtual ~RemoteAccess() = default;

    // Entries of the default phonebook. `byteCount` is the buffer size on entry and the size
    // needed on return; `entryCount` receives the number of records written.
    virtual quint32 enumEntries(const char* reserved, const char* phonebook, quint8* buffer,
                                quint32* byteCount, quint32* entryCount) = 0;

    // Active connections, in the order they were made.
    virtual quint32 enumConnections(quint8* buffer, quint32* byteCount,
                                    quint32* connectionCount) = 0;

    virtual quint32 getConnectStatus(quint32 handle, quint8* statusRecord) = 0;

    virtual quint32 hangUp(quint32 handle) = 0;

    // Why the latest dial of the entry `entryName` (NUL-terminated, Latin-1) failed, once the
    // service knows it failed: the reason, UTF-8 and NUL-terminated, cut at a character to fit
    // `reasonBytes` bytes, goes into `reason`. Each failure is reported once; NoDialFailure
    // while none is known.
    virtual quint32 getDialFailure(const char* entryName, char* reason, quint32 reasonBytes) = 0;

    // Registers `onChange`, called from the event loop after each change of the connections,
    // their states or the dial failures, once the change can be read through the calls above.
    // One registration: a later one replaces it, an empty function ends it. Services that
    // cannot tell leave it uncalled, so callers still look at their own pace as well.
    virtual quint32 connectionNotification(std::function<void()> onChange) = 0;

    // The names of the network interfaces the active connections run on, as far as the
    // service knows them: where datagrams from the uplink arrive. None by default.
    virtual QStringList uplinkInterfaces() { return {}; }
    // The byte counters of one listed connection, 64 bits, as the backend counts them (they
    // only grow, apart from a restart or a wrap); nullopt for a handle that is not listed or
    // a service that cannot tell.
    virtual std::optional<ConnectionBackend::ByteCounters> connectionTraffic(quint32 handle) {
        Q_UNUSED(handle);
        return std::nullopt;
    }
    // The name of the connection manager behind the calls (a KESTRO_RAS value such as "sim" or
    // "nm"); empty when unknown.
    virtual QString serviceName() const { return {}; }
};

}  // namespace kestro

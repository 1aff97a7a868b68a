/*
 * Packs a connection backend's lists and states into the fixed-size little-endian records of the
 * remote access calls. Both enumerations take the list from the backend, let prepareEnumeration
 * judge the caller's buffer and report the sizes, and fill records only when it answers Success
 * for a buffer that is not null. The calls for one handle or one entry check their arguments
 * first, then turn an empty answer of the backend into an error code. No list is kept between
 * calls, so a size asked for in one call can be outdated by the next.
 */
#include "ras/backend_remote_access.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestro {

namespace {

// Longest name a record holds; the last byte of the field is its terminator.
constexpr int kMaxNameBytes = RasRecord::NameFieldBytes - 1;

void writeU32(quint8* at, quint32 value) {
    qToLittleEndian<quint32>(value, at);
}

// Fills all 257 bytes of the field: a name of 300 bytes is cut to its first 256, a name of 3 bytes
// is followed by 254 zeros. The cut counts bytes, not characters.
void writeName(quint8* field, const QByteArray& name) {
    const auto length = static_cast<std::size_t>(std::min<qsizetype>(name.size(), kMaxNameBytes));
    std::memcpy(field, name.constData(), length);
    std::memset(field + length, 0, RasRecord::NameFieldBytes - length);
}

// Checks the caller's buffer for `records` records of `recordSize` bytes and reports the size
// needed. Success means the records may be written; any other answer ends the call.
quint32 prepareEnumeration(quint8* buffer, quint32* byteCount, quint32* count, quint32 recordSize,
                           qsizetype records) {
    if (byteCount == nullptr || count == nullptr)
        return BackendRemoteAccess::InvalidParameter;
    // The size field is read only when the buffer has room for it. A wrong record size is answered
    // before the buffer's length is judged, so it wins over BufferTooSmall.
    if (buffer != nullptr && *byteCount >= sizeof(quint32) &&
        qFromLittleEndian<quint32>(buffer) != recordSize) {
        return RasError::InvalidSize;
    }
    // The product is formed in 64 bits so that it cannot wrap before the comparison. Three
    // phonebook entries need 3 * 264 = 792 bytes; a buffer of 791 gets BufferTooSmall, with 792
    // and 3 reported.
    const quint64 needed = quint64(recordSize) * quint64(records);
    const quint32 maxCount = std::numeric_limits<quint32>::max();
    if (buffer == nullptr || needed > *byteCount) {
        *byteCount = static_cast<quint32>(std::min<quint64>(needed, maxCount));
        *count = static_cast<quint32>(std::min<quint64>(quint64(records), maxCount));
        // An empty list needs 0 bytes, so even a null buffer gets Success here. That is why both
        // callers also test the buffer for null before they write.
        return needed == 0 ? RasError::Success : RasError::BufferTooSmall;
    }
    *byteCount = static_cast<quint32>(needed);
    *count = static_cast<quint32>(records);
    return RasError::Success;
}

// The longest start of `text` of at most `maxBytes` bytes that ends at a character boundary.
QByteArray cutUtf8(const QByteArray& text, quint32 maxBytes) {
    if (text.size() <= qsizetype{maxBytes})
        return text;
    // The text is longer than maxBytes here, so the byte at `end` exists. With the bytes 61 C3 A9
    // and a limit of 2, the byte at 2 is a continuation, `end` steps back to 1, and only 61 is
    // kept.
    qsizetype end = maxBytes;
    // Continuation bytes are 10xxxxxx; step back to the start of the character cut through.
    while (end > 0 && (static_cast<quint8>(text.at(end)) & 0xC0) == 0x80)
        --end;
    return text.left(end);
}

}  // namespace

quint32 BackendRemoteAccess::enumEntries(const char* /*reserved*/, const char* /*phonebook*/,
                                         quint8* buffer, quint32* byteCount, quint32* entryCount) {
    // Only the default phonebook exists here, whatever phonebook is named.
    const QList<QByteArray> entries = backend_.phonebookEntries();
    const quint32 result =
        prepareEnumeration(buffer, byteCount, entryCount, RasRecord::EntryNameSize, entries.size());
    if (result != RasError::Success || buffer == nullptr)
        return result;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        quint8* record = buffer + i * RasRecord::EntryNameSize;
        // Clearing first also zeroes the 3 bytes between the end of the name field at 261 and the
        // end of the record at 264.
        std::memset(record, 0, RasRecord::EntryNameSize);
        writeU32(record, RasRecord::EntryNameSize);
        writeName(record + RasRecord::EntryNameOffset, entries.at(i));
    }
    return RasError::Success;
}

quint32 BackendRemoteAccess::enumConnections(quint8* buffer, quint32* byteCount,
                                             quint32* connectionCount) {
    // One copy of the list serves both the size check and the loop, so the count reported matches
    // the records written.
    const QList<ConnectionBackend::Connection> connections = backend_.activeConnections();
    const quint32 result = prepareEnumeration(buffer, byteCount, connectionCount,
                                              RasRecord::ConnectionSize, connections.size());
    if (result != RasError::Success || buffer == nullptr)
        return result;
    for (qsizetype i = 0; i < connections.size(); ++i) {
        // Records lie back to back: the second starts at 412, its handle is at 416 and its name at
        // 420.
        quint8* record = buffer + i * RasRecord::ConnectionSize;
        std::memset(record, 0, RasRecord::ConnectionSize);
        writeU32(record, RasRecord::ConnectionSize);
        writeU32(record + RasRecord::ConnectionHandleOffset, connections.at(i).handle);
        writeName(record + RasRecord::ConnectionNameOffset, connections.at(i).entryName);
    }
    return RasError::Success;
}

quint32 BackendRemoteAccess::getConnectStatus(quint32 handle, quint8* statusRecord) {
    if (statusRecord == nullptr)
        return InvalidParameter;
    // The caller sets the size field beforehand and provides all 160 bytes, as no buffer length is
    // passed. This test comes before the handle is looked up.
    if (qFromLittleEndian<quint32>(statusRecord) != RasRecord::StatusSize) {
        return RasError::InvalidSize;
    }
    const std::optional<quint32> state = backend_.connectionState(handle);
    if (!state)
        return RasError::InvalidHandle;
    // Keeps the caller's size field and clears the rest, so the error field at 8 reads 0.
    std::memset(statusRecord + sizeof(quint32), 0, RasRecord::StatusSize - sizeof(quint32));
    writeU32(statusRecord + RasRecord::StatusStateOffset, *state);
    return RasError::Success;
}

quint32 BackendRemoteAccess::hangUp(quint32 handle) {
    // The state is asked for only to learn whether the handle exists. Success then means that the
    // request was passed on, not that the line is already down.
    if (!backend_.connectionState(handle))
        return RasError::InvalidHandle;
    backend_.hangUp(handle);
    return RasError::Success;
}

quint32 BackendRemoteAccess::getDialFailure(const char* entryName, char* reason,
                                            quint32 reasonBytes) {
    // The arguments are checked before the failure is taken: it is reported once, so taking it
    // without a place to put it would lose it.
    if (entryName == nullptr || reason == nullptr || reasonBytes == 0)
        return InvalidParameter;
    const std::optional<QString> failure = backend_.takeDialFailure(QByteArray(entryName));
    if (!failure)
        return RasError::NoDialFailure;
    // One byte is held back for the terminator. A buffer of 1 byte therefore receives an empty
    // string, and the answer is still Success.
    const QByteArray text = cutUtf8(failure->toUtf8(), reasonBytes - 1);
    std::memcpy(reason, text.constData(), static_cast<std::size_t>(text.size()));
    reason[text.size()] = '\0';
    return RasError::Success;
}

quint32 BackendRemoteAccess::connectionNotification(std::function<void()> onChange) {
    backend_.setChangeListener(std::move(onChange));
    return RasError::Success;
}

}  // namespace kestro

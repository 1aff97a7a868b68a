#include "dialup/connection_queries.h"

#include <QtEndian>

#include <algorithm>
#include <vector>

namespace kestro {

namespace {

// The service's records hold this many entries per enumeration.
constexpr quint32 kRecordsPerBuffer = 256;
// Upper bound for the one retry with a larger buffer: enough for any real phonebook, small
// enough that a service reporting nonsense cannot make us allocate without limit.
constexpr quint32 kMaxRetryRecords = 65536;

quint32 readU32(const std::vector<quint8>& buffer, std::size_t offset) {
    return qFromLittleEndian<quint32>(buffer.data() + offset);
}

// The whole 257-byte field, one character per byte; NUL bytes become NUL characters.
QString nameField(const std::vector<quint8>& buffer, std::size_t offset) {
    return QString::fromLatin1(reinterpret_cast<const char*>(buffer.data() + offset),
                               RasRecord::NameFieldBytes);
}

QString cutAtNul(const QString& field) {
    const qsizetype nul = field.indexOf(QChar(u'\0'));
    return nul < 0 ? field : field.left(nul);
}

struct Enumeration {
    std::vector<quint8> buffer;
    quint32 result = 0;
    quint32 records = 0;  // records that may be examined: reported and inside the buffer
};

// Zero-filled buffer of `records` records with dwSize written into the first one.
std::vector<quint8> recordBuffer(quint32 recordSize, quint32 records) {
    std::vector<quint8> buffer(std::size_t{recordSize} * records, 0);
    qToLittleEndian<quint32>(recordSize, buffer.data());
    return buffer;
}

// Runs one enumeration call on a fresh buffer of 256 records. When the service answers that
// the buffer is too small (more than 256 records exist) its count describes records it did
// not write; the call is then repeated once with a buffer of the size the service asked for,
// so that no unwritten record is ever examined.
template <typename Call>
Enumeration enumerate(quint32 recordSize, Call call) {
    Enumeration e;
    quint32 capacity = kRecordsPerBuffer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        e.buffer = recordBuffer(recordSize, capacity);
        quint32 byteCount = capacity * recordSize;
        quint32 count = 0;
        e.result = call(e.buffer.data(), &byteCount, &count);
        e.records = std::min(count, capacity);
        if (e.result != RasError::BufferTooSmall)
            return e;
        const quint32 needed = byteCount / recordSize + (byteCount % recordSize != 0 ? 1 : 0);
        if (needed <= capacity || needed > kMaxRetryRecords)
            break;
        capacity = needed;
    }
    e.records = 0;
    return e;
}

}  // namespace

std::optional<ActiveConnection> firstActiveConnection(RemoteAccess& ras) {
    const Enumeration e =
        enumerate(RasRecord::ConnectionSize, [&ras](quint8* buffer, quint32* bytes, quint32* n) {
            return ras.enumConnections(buffer, bytes, n);
        });
    if (e.result != RasError::Success || e.records == 0)
        return std::nullopt;
    ActiveConnection first;
    first.handle = readU32(e.buffer, RasRecord::ConnectionHandleOffset);
    first.entryName = cutAtNul(nameField(e.buffer, RasRecord::ConnectionNameOffset));
    return first;
}

QList<ActiveConnection> activeConnections(RemoteAccess& ras) {
    const Enumeration e =
        enumerate(RasRecord::ConnectionSize, [&ras](quint8* buffer, quint32* bytes, quint32* n) {
            return ras.enumConnections(buffer, bytes, n);
        });
    QList<ActiveConnection> listed;
    if (e.result != RasError::Success)
        return listed;
    for (quint32 i = 0; i < e.records; ++i) {
        const std::size_t record = std::size_t{i} * RasRecord::ConnectionSize;
        listed << ActiveConnection{
            readU32(e.buffer, record + RasRecord::ConnectionHandleOffset),
            cutAtNul(nameField(e.buffer, record + RasRecord::ConnectionNameOffset))};
    }
    return listed;
}

bool entryExists(RemoteAccess& ras, const QString& name) {
    // The return code says nothing the count does not: a failed call reports no entries.
    const Enumeration e =
        enumerate(RasRecord::EntryNameSize, [&ras](quint8* buffer, quint32* bytes, quint32* n) {
            return ras.enumEntries(nullptr, nullptr, buffer, bytes, n);
        });
    bool found = false;
    for (quint32 i = 0; i < e.records; ++i) {
        const std::size_t offset =
            std::size_t{i} * RasRecord::EntryNameSize + RasRecord::EntryNameOffset;
        // The whole field, padding included, goes through trimNul; every record is scanned.
        if (trimNul(nameField(e.buffer, offset)) == name)
            found = true;
    }
    return found;
}

QStringList phonebookEntryNames(RemoteAccess& ras, int maxNames) {
    const Enumeration e =
        enumerate(RasRecord::EntryNameSize, [&ras](quint8* buffer, quint32* bytes, quint32* n) {
            return ras.enumEntries(nullptr, nullptr, buffer, bytes, n);
        });
    QStringList names;
    for (quint32 i = 0; i < e.records && names.size() < maxNames; ++i) {
        const std::size_t offset =
            std::size_t{i} * RasRecord::EntryNameSize + RasRecord::EntryNameOffset;
        names << trimNul(nameField(e.buffer, offset));
    }
    return names;
}

QString trimNul(const QString& text) {
    const auto strip = [](QChar c) { return c == u' ' || c == u'\0'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (end > begin && strip(text.at(end - 1)))
        --end;
    while (begin < end && strip(text.at(begin)))
        ++begin;
    return text.mid(begin, end - begin);
}

quint32 findConnection(RemoteAccess& ras, const QString& name) {
    const auto first = firstActiveConnection(ras);
    return first && first->entryName == name ? first->handle : 0;
}

QString getActiveConnection(RemoteAccess& ras) {
    const auto first = firstActiveConnection(ras);
    return first ? first->entryName : QString();
}

quint32 getConnState(RemoteAccess& ras, quint32 handle) {
    return connectionState(ras, handle).value_or(0);
}

std::optional<quint32> connectionState(RemoteAccess& ras, quint32 handle) {
    std::vector<quint8> record = recordBuffer(RasRecord::StatusSize, 1);
    if (ras.getConnectStatus(handle, record.data()) != RasError::Success)
        return std::nullopt;
    return readU32(record, RasRecord::StatusStateOffset);
}

std::optional<QString> takeDialFailure(RemoteAccess& ras, const QString& name) {
    const QByteArray entry = name.toLatin1();
    std::vector<char> reason(kDialFailureBytes, '\0');
    if (ras.getDialFailure(entry.constData(), reason.data(), kDialFailureBytes) !=
        RasError::Success) {
        return std::nullopt;
    }
    reason.back() = '\0';
    return QString::fromUtf8(reason.data());
}

}  // namespace kestro

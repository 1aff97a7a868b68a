#pragma once

#include <QString>

namespace kestro {

// Heads are the first 7 characters of a message (fewer when it is shorter).
constexpr int kHeadLength = 7;
constexpr int kMaxPayload = 255;

namespace Head {
inline const QString Connect = QStringLiteral("connect");
inline const QString Disconnect = QStringLiteral("disconn");
inline const QString Ping = QStringLiteral("ping");
inline const QString Ready = QStringLiteral("ready");
inline const QString CanClose = QStringLiteral("canclos");
inline const QString Message = QStringLiteral("message");
inline const QString Status = QStringLiteral("status:");
}  // namespace Head

inline const QString kPing = QStringLiteral("ping");
inline const QString kReady = QStringLiteral("ready");
inline const QString kDisconnectRequest = QStringLiteral("disconnect");
inline const QString kConnectPrefix = QStringLiteral("connect:");
inline const QString kMessagePrefix = QStringLiteral("message:");
inline const QString kStatusPrefix = QStringLiteral("status:");

// Marks a text that was cut to kMaxPayload characters for display.
inline const QString kCutMark = QStringLiteral("\u2026");

inline QString headOf(const QString& message) {
    return message.left(kHeadLength);
}

// At most 255 characters from the 1-based character position `from` on.
inline QString payloadFrom(const QString& message, int from) {
    return message.mid(from - 1, kMaxPayload);
}

}  // namespace kestro

#pragma once

#include <QString>

namespace kestro {

// Heads are the first 7 characters of a message (fewer when it is shorter).
constexpr int kHeadLength = 7;
constexpr int kMaxPayload = 255;

// How a receiver classifies a message by its head, exactly and case-sensitively:
//
//   head        message as sent              length  matches
//   "connect"   "connect:" + entry           7       any message beginning with it
//   "disconn"   "disconnect"                 7       any message beginning with it
//   "ping"      "ping"                       4       only the message "ping"
//   "ready"     "ready"                      5       only the message "ready"
//   "canclos"   "canclos"                    7       any message beginning with it
//   "message"   "message:" + text            7       any message beginning with it
//   "status:"   "status:" + code or result   7       any message beginning with it
//   -- watch mode --
//   "watch"     "watch"                      5       only the message "watch"
//   "unwatch"   "unwatch"                    7       any message beginning with it
//   "uplink:"   "uplink:" + code:entry|none  7       any message beginning with it
//   "list"      "list"                       4       only the message "list"
//   "entries"   "entries:" + count           7       any message beginning with it
//   "entry:"    "entry:" + name              6 (+1)  any head whose first 6 characters are
//                                                    "entry:" (the 7th is the name's first)
//
// A head shorter than 7 characters matches only a message of exactly that length, so "watch"
// never meets "watchX" and "list" never meets "listen". "entry:" is the one head tested as a
// prefix of the 7-character head: "entry:O" (entry:Office) and "entry:" (an empty name) are
// entries, while "entries" has "i" as its 6th character and never looks like one. No new head
// begins with, or is the beginning of, an older one, so every older message keeps its meaning.
namespace Head {
inline const QString Connect = QStringLiteral("connect");
inline const QString Disconnect = QStringLiteral("disconn");
inline const QString Ping = QStringLiteral("ping");
inline const QString Ready = QStringLiteral("ready");
inline const QString CanClose = QStringLiteral("canclos");
inline const QString Message = QStringLiteral("message");
inline const QString Status = QStringLiteral("status:");
inline const QString Watch = QStringLiteral("watch");
inline const QString Unwatch = QStringLiteral("unwatch");
inline const QString Uplink = QStringLiteral("uplink:");
inline const QString List = QStringLiteral("list");
inline const QString Entries = QStringLiteral("entries");
inline const QString EntryPrefix = QStringLiteral("entry:");
}  // namespace Head

inline const QString kPing = QStringLiteral("ping");
inline const QString kReady = QStringLiteral("ready");
inline const QString kDisconnectRequest = QStringLiteral("disconnect");
inline const QString kConnectPrefix = QStringLiteral("connect:");
inline const QString kMessagePrefix = QStringLiteral("message:");
inline const QString kStatusPrefix = QStringLiteral("status:");

// Watch mode. A watcher subscribes with "watch" (and renews the same way) and ends with
// "unwatch"; the server sends "uplink:" + state code + ":" + entry of the first active
// connection, or "uplink:none", at once and after every change. "list" is answered with one
// "entry:" + name per phonebook entry, then "entries:" + the number of entry messages sent.
inline const QString kWatch = QStringLiteral("watch");
inline const QString kUnwatch = QStringLiteral("unwatch");
inline const QString kList = QStringLiteral("list");
inline const QString kUplinkPrefix = QStringLiteral("uplink:");
inline const QString kUplinkNone = QStringLiteral("uplink:none");
inline const QString kEntryPrefix = QStringLiteral("entry:");
inline const QString kEntriesPrefix = QStringLiteral("entries:");

// Most entries a "list" answer carries, and most subscriptions a server keeps.
constexpr int kMaxListedEntries = 256;
constexpr int kMaxWatchers = 64;
// A subscription lasts this long after its last "watch"; a watcher renews well before.
constexpr int kWatchLifetimeMs = 90000;
constexpr int kWatchRenewalMs = 30000;

// Marks a text that was cut to kMaxPayload characters for display.
inline const QString kCutMark = QStringLiteral("\u2026");

inline QString headOf(const QString& message) {
    return message.left(kHeadLength);
}

inline bool isEntryHead(const QString& head) {
    return head.startsWith(Head::EntryPrefix);
}

// At most 255 characters from the 1-based character position `from` on.
inline QString payloadFrom(const QString& message, int from) {
    return message.mid(from - 1, kMaxPayload);
}

}  // namespace kestro

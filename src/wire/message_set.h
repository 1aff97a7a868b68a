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
//   -- proof of return (return_token.h) --
//   "verify:"   "verify:"                    7       any message beginning with it (server)
//   "cookie:"   "cookie:" + token            7       any message beginning with it (watch
//                                                    client)
//   "bearer:"   "bearer:" + token + ":" +    7       any message beginning with it (server)
//               "watch" | "list" | "unwatch"
//   -- cost control, server to watchers --
//   "online:"   "online:" + seconds + ":" +  7       any message beginning with it (watch
//               sent + ":" + received + ":" +        client)
//               month + ":" + limit
//   "quotas:"   "quotas:" + percent + ":" +  7       any message beginning with it (watch
//               entry                                client)
//   "idling:"   "idling:" + seconds + ":" +  7       any message beginning with it (watch
//               minutes                              client)
//
// "verify:" asks for a token and is answered with one "cookie:" + token (18 bytes, less than
// three times the request's 7). "bearer:" carries the token back with a request of watch mode,
// which is then served in full; a token that is not (or no longer) this sender's is answered
// with a fresh "cookie:", and the sender repeats its request with it. The plain "watch", "list"
// and "unwatch" are no longer served: their answers would go to an address that never showed
// it receives them, at many times their weight. An older watch client therefore hears nothing
// and reports that the server does not support watching; an older server reports "verify:" as
// an incorrect command.
//
// A head shorter than 7 characters matches only a message of exactly that length, so "watch"
// never meets "watchX" and "list" never meets "listen". "entry:" is the one head tested as a
// prefix of the 7-character head: "entry:O" (entry:Office) and "entry:" (an empty name) are
// entries, while "entries" has "i" as its 6th character and never looks like one. No new head
// begins with, or is the beginning of, an older one, so every older message keeps its meaning;
// "verify:", "cookie:" and "bearer:" share no beginning with any head above or each other, nor
// do "online:", "quotas:" and "idling:" with any head: a watch client of an earlier make shows
// them as incorrect commands (one box at a time), and every other peer is unchanged.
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
inline const QString Verify = QStringLiteral("verify:");
inline const QString Cookie = QStringLiteral("cookie:");
inline const QString Bearer = QStringLiteral("bearer:");
inline const QString Online = QStringLiteral("online:");
inline const QString Quotas = QStringLiteral("quotas:");
inline const QString Idling = QStringLiteral("idling:");
}  // namespace Head

inline const QString kPing = QStringLiteral("ping");
inline const QString kReady = QStringLiteral("ready");
inline const QString kDisconnectRequest = QStringLiteral("disconnect");
inline const QString kConnectPrefix = QStringLiteral("connect:");
inline const QString kMessagePrefix = QStringLiteral("message:");
inline const QString kStatusPrefix = QStringLiteral("status:");

// Watch mode. A watcher subscribes with "watch" (and renews the same way) and ends with
// "unwatch", each carried in "bearer:"; the server sends "uplink:" + state code + ":" + entry of
// the first active connection, or "uplink:none", at once and after every change. "list" is answered
// with one "entry:" + name per phonebook entry, then "entries:" + the number of entry messages
// sent.
inline const QString kWatch = QStringLiteral("watch");
inline const QString kUnwatch = QStringLiteral("unwatch");
inline const QString kList = QStringLiteral("list");
inline const QString kUplinkPrefix = QStringLiteral("uplink:");
inline const QString kUplinkNone = QStringLiteral("uplink:none");
inline const QString kEntryPrefix = QStringLiteral("entry:");
inline const QString kEntriesPrefix = QStringLiteral("entries:");

// Proof of return: the request for a token, its answer, and a request that carries one.
inline const QString kVerifyRequest = QStringLiteral("verify:");
inline const QString kCookiePrefix = QStringLiteral("cookie:");
inline const QString kBearerPrefix = QStringLiteral("bearer:");

// Cost control, sent to every watcher:
// - "online:" + seconds online + ":" + bytes sent + ":" + bytes received (this session) + ":" +
//   bytes of the entry in this limit month + ":" + its monthly limit in bytes, empty when none;
//   e.g. "online:3600:1200:56000:1048576:10737418240". After "uplink:" when a connection is up,
//   and after each reading of the counters (about once a minute) while it stays up.
// - "quotas:" + 80 or 100 + ":" + entry: the entry has used that share of its monthly limit
//   (once per threshold and month).
// - "idling:" + seconds + ":" + minutes: the server hangs up in that many seconds, unless its
//   local user refuses, because the line was idle for that many minutes.
inline const QString kOnlinePrefix = QStringLiteral("online:");
inline const QString kQuotasPrefix = QStringLiteral("quotas:");
inline const QString kIdlingPrefix = QStringLiteral("idling:");

// Most entries a "list" answer carries, and most subscriptions a server keeps (a further
// address is refused while all of them live).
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

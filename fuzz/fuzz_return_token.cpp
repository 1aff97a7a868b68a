// The reader of the proof-of-return texts: "bearer:" + token + ":" + request at a server and
// "cookie:" + token at a watch client, and the check of a token against its sender.
//
// Input: one byte that picks the sender and the time bucket, then the datagram's bytes.
#include "core/program.h"
#include "fuzz_support.h"
#include "wire/message_set.h"
#include "wire/return_token.h"

#include <cstdlib>

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ByteReader in(data, size);
    const std::uint8_t pick = in.byte();
    const QString text = fromWire(in.rest());

    static const ReturnTokens tokens(QByteArray(kTokenSecretBytes, '\x5a'));
    // Half the senders are IPv6 addresses: a token binds an address of either family.
    const QString sender = (pick & 0x08) != 0 ? QStringLiteral("fd00::%1").arg(pick & 0x07)
                                              : QStringLiteral("127.0.0.%1").arg(pick & 0x07);
    const qint64 nowMs = qint64{pick >> 4} * kTokenBucketMs / 2;

    if (const std::optional<BearerRequest> bearer = parseBearer(text)) {
        // What was read is what was sent: the whole text is made of its parts again, short of a
        // request cut to one payload.
        const QString again = kBearerPrefix + bearer->token + u':' + bearer->request;
        if (!isTokenText(bearer->token) || bearer->request.size() > kMaxPayload ||
            !text.startsWith(again))
            std::abort();
        // A token is taken only when it is the one issued for this sender now or a bucket ago.
        const bool taken = tokens.accepts(bearer->token, sender, nowMs);
        const bool issued = bearer->token == tokens.issue(sender, nowMs) ||
                            (nowMs >= kTokenBucketMs &&
                             bearer->token == tokens.issue(sender, nowMs - kTokenBucketMs));
        if (taken != issued)
            std::abort();
    } else if (text.startsWith(kBearerPrefix) &&
               text.size() > kBearerPrefix.size() + kTokenLength &&
               text.at(kBearerPrefix.size() + kTokenLength) == u':' &&
               isTokenText(text.mid(kBearerPrefix.size(), kTokenLength))) {
        std::abort();  // a well-formed bearer text that was not read
    }

    if (const std::optional<QString> cookie = parseCookie(text)) {
        if (kCookiePrefix + *cookie != text || !isTokenText(*cookie))
            std::abort();
    }

    // An issued token always reads back through both texts, and only its own sender has it.
    const QString issued = tokens.issue(sender, nowMs);
    if (parseCookie(kCookiePrefix + issued) != issued || !tokens.accepts(issued, sender, nowMs) ||
        tokens.accepts(issued, sender + u'0', nowMs) ||
        tokens.accepts(issued, sender, nowMs + 2 * kTokenBucketMs))
        std::abort();
    return 0;
}

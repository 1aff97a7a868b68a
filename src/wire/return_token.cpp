/*
 * Makes and checks short keyed tokens that tie a sender address to a time bucket, and takes apart
 * the texts that carry them. Issuing and accepting both go through tokenFor, so a token is checked
 * by computing it again and comparing; nothing is stored per address. The parsers look at form
 * alone: whether a token belongs to a sender is decided by accepts.
 */
#include "wire/return_token.h"

#include "wire/message_set.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <algorithm>

namespace kestro {

namespace {

// 64 bits of the MAC: a forger has to guess them blind, one datagram per guess.
constexpr qsizetype kTokenMacBytes = 8;

bool isBase64UrlCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
           u == u'-' || u == u'_';
}

// Equal texts, in a time that does not depend on where they differ.
bool sameToken(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<char16_t>(a.at(i).unicode() ^ b.at(i).unicode());
    return difference == 0;
}

qint64 bucketOf(qint64 nowMs) {
    // Monotonic time does not go below 0; a fake clock starts there.
    return std::max<qint64>(0, nowMs) / kTokenBucketMs;
}

}  // namespace

ReturnTokens::ReturnTokens(QByteArray secret) : secret_(std::move(secret)) {}

QByteArray ReturnTokens::freshSecret() {
    QByteArray secret(kTokenSecretBytes, Qt::Uninitialized);
    // fillRange writes whole quint32 words, here 32 / 4 = 8 of them. A kTokenSecretBytes that is
    // not a multiple of 4 would leave the last bytes uninitialized.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(secret.data()),
                                          kTokenSecretBytes / qsizetype{sizeof(quint32)});
    return secret;
}

QString ReturnTokens::tokenFor(const QString& address, qint64 bucket) const {
    // The address and the bucket, apart by a character that no address holds.
    const QByteArray message = address.toLatin1() + '\n' + QByteArray::number(bucket);
    const QByteArray mac =
        QMessageAuthenticationCode::hash(message, secret_, QCryptographicHash::Sha256);
    // 8 bytes are 64 bits, which at 6 bits a character give 11 characters once the padding is
    // dropped. kTokenLength must follow any change of kTokenMacBytes, or accepts refuses every
    // token.
    return QString::fromLatin1(
        mac.left(kTokenMacBytes)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString ReturnTokens::issue(const QString& address, qint64 nowMs) const {
    return tokenFor(address, bucketOf(nowMs));
}

bool ReturnTokens::accepts(const QString& token, const QString& address, qint64 nowMs) const {
    if (!isTokenText(token))
        return false;
    const qint64 bucket = bucketOf(nowMs);
    const bool current = sameToken(token, tokenFor(address, bucket));
    // A token issued at 119000 ms (bucket 0) passes until 239999 ms (bucket 1) and fails from
    // 240000 ms on. Bucket 0 has none before it.
    const bool previous = bucket > 0 && sameToken(token, tokenFor(address, bucket - 1));
    return current || previous;
}

bool isTokenText(const QString& token) {
    return token.size() == kTokenLength &&
           std::all_of(token.begin(), token.end(), isBase64UrlCharacter);
}

std::optional<BearerRequest> parseBearer(const QString& text) {
    if (!text.startsWith(kBearerPrefix))
        return std::nullopt;
    const qsizetype tokenAt = kBearerPrefix.size();
    const qsizetype colonAt = tokenAt + kTokenLength;
    // The colon is looked for at its one fixed place, and the size test keeps at() in range. A
    // text that ends with this colon gives an empty request.
    if (text.size() <= colonAt || text.at(colonAt) != u':')
        return std::nullopt;
    // A request longer than kMaxPayload is cut, not refused.
    BearerRequest parsed{text.mid(tokenAt, kTokenLength), text.mid(colonAt + 1, kMaxPayload)};
    if (!isTokenText(parsed.token))
        return std::nullopt;
    return parsed;
}

std::optional<QString> parseCookie(const QString& text) {
    if (!text.startsWith(kCookiePrefix) || text.size() != kCookiePrefix.size() + kTokenLength)
        return std::nullopt;
    QString token = text.mid(kCookiePrefix.size());
    if (!isTokenText(token))
        return std::nullopt;
    return token;
}

}  // namespace kestro

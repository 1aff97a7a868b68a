#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace kestro {

// Proof that an address receives what the server sends to it. The server hands a token to the
// address that asks ("verify:" -> "cookie:" + token) and serves the requests that would send
// much more than they weigh ("watch", "list", "unwatch") only when they carry it back
// ("bearer:" + token + ":" + request). A forged sender never sees the token, so it cannot make
// the server send more than three times what it sent itself.
//
// The token is stateless: HMAC-SHA256 over the address and the current time bucket, keyed with
// a secret of this run, cut to 64 bits and written in base64url without padding (11
// characters). A token is accepted during its own bucket and the next one, so it lives between
// one and two buckets.
constexpr qint64 kTokenBucketMs = 120000;
constexpr int kTokenLength = 11;
constexpr int kTokenSecretBytes = 32;
// Most bytes the server sends in answer to a datagram from an address that has not shown a
// token: this many times the datagram's own bytes.
constexpr int kUnverifiedAnswerFactor = 3;

class ReturnTokens {
  public:
    // `secret` keys every token; a fresh one per run comes from freshSecret().
    explicit ReturnTokens(QByteArray secret);

    // kTokenSecretBytes from the system's cryptographically secure generator.
    static QByteArray freshSecret();

    // The token for `address` at `nowMs` (monotonic milliseconds).
    QString issue(const QString& address, qint64 nowMs) const;
    // True when `token` is the token of `address` for the bucket of `nowMs` or the one before.
    bool accepts(const QString& token, const QString& address, qint64 nowMs) const;

  private:
    QString tokenFor(const QString& address, qint64 bucket) const;

    QByteArray secret_;
};

// A request that carries a token: "bearer:" + token + ":" + request.
struct BearerRequest {
    QString token;
    QString request;
};

// Reads "bearer:" + token + ":" + request, where the token has exactly kTokenLength characters
// of the base64url alphabet; the request is everything after the colon, at most kMaxPayload
// characters. Anything else is nullopt.
std::optional<BearerRequest> parseBearer(const QString& text);

// Reads "cookie:" + token, the token exactly kTokenLength characters of the base64url
// alphabet and nothing after it. Anything else is nullopt.
std::optional<QString> parseCookie(const QString& text);

// True when every character is one of base64url's 64 and there are kTokenLength of them.
bool isTokenText(const QString& token);

}  // namespace kestro

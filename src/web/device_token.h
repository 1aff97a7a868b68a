#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace kestro {

// Device tokens of the web front, derived from the server's keys: a token is the device's name,
// '.', and the HMAC-SHA256 of the name under the key, in unpadded base64url. Nothing is stored:
// a token is good while its key is one of the server's, so a new key revokes them all, and a
// gateway in the middle of a key change (KESTRO_KEY_FILE NEW OLD) accepts the tokens of both.
class DeviceTokens {
  public:
    // `keys`: the secrets of KESTRO_KEY_FILE, the new one first; none: no token is needed.
    explicit DeviceTokens(std::vector<QByteArray> keys) : keys_(std::move(keys)) {}

    bool required() const { return !keys_.empty(); }
    // 1 to kLongestDeviceName characters of [A-Za-z0-9._-].
    static bool isDeviceName(const QString& name);
    // The token of `name` under the newest key; `name` must be a device name.
    QByteArray tokenFor(const QString& name) const;
    // Whether `token` is the token of its name under one of the keys; compared in constant time.
    bool accepts(const QByteArray& token) const;

    static constexpr qsizetype kLongestDeviceName = 64;

  private:
    std::vector<QByteArray> keys_;
};

}  // namespace kestro

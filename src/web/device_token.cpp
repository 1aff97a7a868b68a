/*
 * Builds and checks tokens of the form NAME.MAC, where the MAC is recomputed from the name and a
 * key instead of being looked up. Issuing uses the first key, while checking goes through all of
 * them.
 */
#include "web/device_token.h"

#include <QMessageAuthenticationCode>

#include <openssl/crypto.h>

namespace kestro {

namespace {

// Keeps the tokens of this use apart from any other use of the same key.
constexpr char kPurpose[] = "kestro web device token\n";

QByteArray mac(const QByteArray& key, const QByteArray& name) {
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, key);
    code.addData(kPurpose);
    code.addData(name);
    return code.result().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace

bool DeviceTokens::isDeviceName(const QString& name) {
    if (name.isEmpty() || name.size() > kLongestDeviceName)
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'.' || c == u'_' || c == u'-';
    });
}

// `keys_` must not be empty here, because front() of an empty vector is undefined.
QByteArray DeviceTokens::tokenFor(const QString& name) const {
    const QByteArray latin = name.toLatin1();
    return latin + '.' + mac(keys_.front(), latin);
}

bool DeviceTokens::accepts(const QByteArray& token) const {
    // A name may contain dots but base64url cannot, so the last dot separates: "tv.hall.MAC" gives
    // the name "tv.hall".
    const qsizetype dot = token.lastIndexOf('.');
    if (dot <= 0)
        return false;
    const QByteArray name = token.left(dot);
    if (!isDeviceName(QString::fromLatin1(name)))
        return false;
    const QByteArray sent = token.mid(dot + 1);
    bool accepted = false;
    // There is no early exit after a match, so the time taken does not tell which key fitted.
    for (const QByteArray& key : keys_) {
        const QByteArray expected = mac(key, name);
        // CRYPTO_memcmp reads equally many bytes from both sides, so the sizes must agree first.
        accepted |= sent.size() == expected.size() &&
                    CRYPTO_memcmp(sent.constData(), expected.constData(),
                                  static_cast<size_t>(expected.size())) == 0;
    }
    return accepted;
}

}  // namespace kestro

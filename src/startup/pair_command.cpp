/*
 * Turns a device name and the server's settings into a pairing link and draws that link as a QR
 * code in text. The command checks the name and the settings first, then loads the keys, derives
 * the device token from them and puts scheme, host, port and token together. Every refusal returns
 * status 1 with its message before any link is built.
 */
#include "startup/pair_command.h"

#include "platform/address_text.h"
#include "platform/console_text.h"
#include "startup/key_command.h"
#include "web/device_token.h"

#include <qrencode.h>

namespace kestro {

namespace {

constexpr int kQuietModules = 2;

// A host as a URL writes it: a name or an IPv4 address as it is, an IPv6 address in brackets,
// its zone after "%25".
QString urlHost(const QString& host) {
    const std::optional<QHostAddress> address = parseAddressLiteral(host);
    if (!address)
        return host;
    QString text = addressText(*address);
    if (asIpv4(*address))
        return text;
    // The zone's percent sign must itself be escaped in a URL: fe80::1%eth0 becomes
    // [fe80::1%25eth0].
    text.replace(u'%', QStringLiteral("%25"));
    return u'[' + text + u']';
}

}  // namespace

QStringList qrCodeLines(const QByteArray& text) {
    // Version 0 lets the library pick the smallest code that fits, and the final 1 keeps upper and
    // lower case apart, which the token needs.
    QRcode* code = QRcode_encodeString(text.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (code == nullptr)
        return {};
    const int size = code->width;
    // Positions outside the code count as light, which is what draws the quiet zone.
    const auto dark = [&](int row, int column) {
        if (row < 0 || column < 0 || row >= size || column >= size)
            return false;
        // Only the lowest bit of a module's byte tells dark from light; the others describe its
        // role in the code.
        return (code->data[row * size + column] & 1) != 0;
    };
    QStringList lines;
    // Each line covers two rows. A code of 21 modules runs from row -2 to 22, so 25 rows give 13
    // lines, and the last line has only an upper half.
    for (int row = -kQuietModules; row < size + kQuietModules; row += 2) {
        QString line;
        for (int column = -kQuietModules; column < size + kQuietModules; ++column) {
            const bool upperLight = !dark(row, column);
            const bool lowerLight = row + 1 < size + kQuietModules && !dark(row + 1, column);
            line += upperLight && lowerLight ? QChar(0x2588)
                    : upperLight             ? QChar(0x2580)
                    : lowerLight             ? QChar(0x2584)
                                             : QChar(u' ');
        }
        lines << line;
    }
    QRcode_free(code);
    return lines;
}

std::optional<PairCommandResult> answerPairCommand(const QStringList& arguments,
                                                   const Catalogue& msg, const Settings& settings,
                                                   const QString& lanAddress) {
    if (arguments.isEmpty() || arguments.first() != QLatin1String("--pair") ||
        arguments.size() < 2 || arguments.size() > 3)
        return std::nullopt;
    const QString& name = arguments.at(1);
    if (!DeviceTokens::isDeviceName(name))
        return PairCommandResult{1, msg.pairBadName.arg(escapeControls(name))};
    if (settings.keyFiles.isEmpty())
        return PairCommandResult{1, msg.pairNeedsKey};
    // The address and port below are read through this optional, so it must hold a value from here
    // on.
    if (!settings.web)
        return PairCommandResult{1, msg.pairNeedsWeb};
    QString problem;
    const std::optional<std::vector<PresharedKey>> keys =
        loadKeys(settings.keyFiles, msg, &problem);
    if (!keys || keys->empty())
        return PairCommandResult{1, problem};
    std::vector<QByteArray> secrets;
    for (const PresharedKey& key : *keys)
        secrets.push_back(key.key);
    const DeviceTokens tokens(secrets);

    QString host = arguments.size() == 3 ? arguments.at(2) : QString();
    if (host.isEmpty()) {
        const QHostAddress& address = settings.web->address;
        // A server listening on every address has none here that a device could reach, so the LAN
        // address stands in.
        const bool everyAddress = address.protocol() == QAbstractSocket::AnyIPProtocol ||
                                  address == QHostAddress(QHostAddress::AnyIPv4) ||
                                  address == QHostAddress(QHostAddress::AnyIPv6);
        host = everyAddress ? lanAddress : addressText(address);
    }
    const QString scheme =
        settings.webCertificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https");
    // Browsers do not send the part after '#' to the server, so the token stays out of the page
    // request.
    const QString link = scheme + QStringLiteral("://") + urlHost(host) + QLatin1Char(':') +
                         QString::number(settings.web->port) + QStringLiteral("/#token=") +
                         QString::fromLatin1(tokens.tokenFor(name));
    QStringList lines{msg.pairLink.arg(name), link, QString()};
    lines << qrCodeLines(link.toUtf8());
    return PairCommandResult{0, lines.join(QLatin1Char('\n')) + QLatin1Char('\n')};
}

}  // namespace kestro

/*
 * Replaces control characters one at a time; consoleLine() escapes before it appends its newline,
 * which would otherwise be escaped too.
 */
#include "platform/console_text.h"

namespace kestro {

namespace {

bool isControl(char16_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

}  // namespace

QString escapeControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        // Doubling the backslash keeps a typed \n, two characters, apart from an escaped line
        // feed.
        if (c == '\\') {
            out += QLatin1String("\\\\");
        } else if (c == '\r') {
            out += QLatin1String("\\r");
        } else if (c == '\n') {
            out += QLatin1String("\\n");
        } else if (c == '\t') {
            out += QLatin1String("\\t");
        } else if (isControl(c)) {
            // Padding makes 0x07 "\x07" rather than "\x7".
            out += QLatin1String("\\x") + QString::number(c, 16).rightJustified(2, '0');
        } else {
            out += qc;
        }
    }
    return out;
}

QByteArray consoleLine(const QString& text) {
    return escapeControls(text).toLocal8Bit() + '\n';
}

}  // namespace kestro

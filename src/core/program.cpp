/*
 * Converts between QString and the datagrams' Latin-1 bytes; characters above U+00FF do not
 * survive toWire().
 */
#include "core/program.h"

namespace kestro {

QByteArray toWire(const QString& text) {
    return text.toLatin1();
}

QString fromWire(const QByteArray& data) {
    return QString::fromLatin1(data);
}

}  // namespace kestro

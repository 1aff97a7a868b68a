#pragma once

#include <QChar>
#include <QString>
#include <QtGlobal>

namespace kestro {

// A byte count for people: "1023 B" below a KiB, else tenths of the largest binary unit up to
// TiB that keeps the number below 1024 ("1.5 KiB", "12.3 MiB", "5000.0 TiB"), rounded half
// up, with `decimalPoint` ('.' in English, ',' in German). Exact for every quint64.
QString formatByteSize(quint64 bytes, QChar decimalPoint);

}  // namespace kestro

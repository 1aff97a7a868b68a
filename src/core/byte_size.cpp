#include "core/byte_size.h"

#include <array>

namespace kestro {

QString formatByteSize(quint64 bytes, QChar decimalPoint) {
    constexpr quint64 kStep = 1024;
    if (bytes < kStep)
        return QString::number(bytes) + QStringLiteral(" B");
    // 128 bits: ten times the largest count still fits, so the rounding is exact.
    __extension__ using Wide = unsigned __int128;
    static const std::array<const char*, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
    const auto tenths = [bytes](Wide unit) { return (Wide{bytes} * 10 + unit / 2) / unit; };
    size_t index = 0;
    Wide unit = kStep;
    // A value that rounds to 1024.0 of a unit is shown in the next one.
    while (index + 1 < kUnits.size() && tenths(unit) >= Wide{kStep} * 10) {
        unit *= kStep;
        ++index;
    }
    const auto value = static_cast<quint64>(tenths(unit));
    return QString::number(value / 10) + decimalPoint + QString::number(value % 10) + u' ' +
           QLatin1String(kUnits.at(index));
}

}  // namespace kestro

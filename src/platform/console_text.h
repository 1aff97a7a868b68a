#pragma once

#include <QByteArray>
#include <QString>

namespace kestro {

// `text` made safe for one line of a console stream: the backslash becomes "\\", CR, LF and tab
// become "\r", "\n" and "\t", and every other control character (below 0x20, DEL, and the C1
// range 0x80-0x9f, which some readers take for a line end) becomes "\xNN" in lower-case hex.
// Everything else stays as it is, so the result never holds a line end and reads back
// unambiguously.
QString escapeControls(const QString& text);

// One whole line for a console stream: the escaped text in the local 8-bit encoding plus "\n".
QByteArray consoleLine(const QString& text);

}  // namespace kestro

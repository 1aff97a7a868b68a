/*
 * Each call writes the whole converted line by its byte count, then flushes standard output.
 */
#include "platform/real_trace_sink.h"

#include "platform/console_text.h"

#include <cstdio>

namespace kestro {

void RealTraceSink::line(const QString& text) {
    const QByteArray bytes = consoleLine(text);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace kestro

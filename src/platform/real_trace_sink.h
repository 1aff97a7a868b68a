#pragma once

#include "platform/trace_sink.h"

namespace kestro {

// Standard output, flushed after every line. Control characters of the text are written
// escaped (see console_text.h), so that text from the network can never forge a line.
class RealTraceSink : public TraceSink {
  public:
    void line(const QString& text) override;
};

}  // namespace kestro

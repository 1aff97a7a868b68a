#pragma once

#include <QString>

namespace kestro {

// Line-oriented record of what the windows show, for copies without a display. Each call is
// one whole line; the sink adds the line end.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void line(const QString& text) = 0;
};

}  // namespace kestro

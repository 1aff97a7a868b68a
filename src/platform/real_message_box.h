#pragma once

#include "platform/message_box.h"

namespace kestro {

// With a display: a modal Qt message box. Without one: a line "Kestro: <text>" on standard
// error (control characters escaped, see console_text.h), as if OK had been pressed at once.
class RealMessageBox : public MessageBox {
  public:
    explicit RealMessageBox(bool headless) : headless_(headless) {}
    void show(const QString& text, MessageIcon icon) override;

  private:
    bool headless_;
};

}  // namespace kestro

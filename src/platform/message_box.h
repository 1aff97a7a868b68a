#pragma once

#include <QString>

namespace kestro {

enum class MessageIcon { None = 0, Critical = 16, Exclamation = 48 };

// Modal message box titled "Kestro" with one OK button. The text is always plain text.
class MessageBox {
  public:
    virtual ~MessageBox() = default;
    // Returns when the user has pressed OK.
    virtual void show(const QString& text, MessageIcon icon) = 0;
};

}  // namespace kestro

#pragma once

#include <QPushButton>

namespace kestro {

// The windows are designed in twips; at 96 dots per inch 15 twips make one pixel.
constexpr int px(int twips) {
    return twips / 15;
}

// A push button that also clicks on Enter and Return while it has the focus. Plain Qt buttons
// do that only as (auto-)default buttons of a QDialog, and these buttons must not be defaults.
class EnterButton : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    // The click may unload the window; windows are deleted later, so returning is safe.
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace kestro

#include "ui/controls.h"

#include <QKeyEvent>

namespace kestro {

void EnterButton::keyPressEvent(QKeyEvent* event) {
    // The keypad's Enter carries the keypad modifier; it counts as Enter all the same.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers others = event->modifiers() & ~Qt::KeypadModifier;
    if (enter && others == Qt::NoModifier) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

}  // namespace kestro

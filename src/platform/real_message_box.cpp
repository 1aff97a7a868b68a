/*
 * Blocks the caller until the user dismisses a modal box, or, when headless, writes one line and
 * returns at once, leaving the icon unused.
 */
#include "platform/real_message_box.h"

#include "platform/console_text.h"

#include <QMessageBox>

#include <cstdio>

namespace kestro {

void RealMessageBox::show(const QString& text, MessageIcon icon) {
    if (headless_) {
        const QByteArray line = consoleLine(QStringLiteral("Kestro: ") + text);
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
        return;
    }
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Kestro"));
    box.setTextFormat(Qt::PlainText);  // datagram text reaches message boxes
    box.setText(text);
    switch (icon) {
        case MessageIcon::Critical:
            box.setIcon(QMessageBox::Critical);
            break;
        case MessageIcon::Exclamation:
            box.setIcon(QMessageBox::Warning);
            break;
        case MessageIcon::None:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    // exec() runs a nested event loop, so timers and sockets of the program are still served, and
    // may call back into it, before show() returns.
    box.exec();
}

}  // namespace kestro

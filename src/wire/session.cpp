#include "wire/session.h"

#include "ui/status_window.h"
#include "wire/message_set.h"

namespace kestro {

namespace {

// After a box has closed, incorrect commands stay unshown for this long. Without a display a
// box closes at once; this bounds its lines to about one a second under a storm of junk.
constexpr qint64 kIncorrectCommandQuietMs = 1000;

}  // namespace

Session::Session(Program& p, DatagramLink& l) : program(p), link(l) {}

Session::~Session() {
    // A window still loaded at the end goes without its unload steps' side effects on us.
    if (window_) {
        QObject::disconnect(window_.data(), nullptr, nullptr, nullptr);
        delete window_.data();
    }
}

StatusWindow& Session::statusWindow() {
    if (!window_ || !window_->isLoaded()) {
        link.open();
        statusWindowLoading();
        window_ = new StatusWindow(program.rt, program.isEnglish);
        QObject::connect(window_.data(), &StatusWindow::unloaded, [this] {
            // Nothing more arrives once the window is gone.
            link.close();
            statusWindowUnloaded();
            if (onStatusWindowUnloaded)
                onStatusWindowUnloaded();
        });
    }
    return *window_;
}

bool Session::statusWindowLoaded() const {
    return window_ && window_->isLoaded();
}

void Session::closeStatusWindow() {
    if (statusWindowLoaded())
        window_->unload();
}

DatagramEndpoint& Session::endpoint() {
    statusWindow();
    return link.endpoint();
}

// One box at a time: the user closes each box by hand, and a sender must not be able to pile
// them up. The box shows at most kMaxPayload characters of the datagram, then a mark of the cut.
void Session::reportIncorrectCommand(const QString& text, const QString& sender) {
    TimeService& time = program.rt.time;
    const bool quiet =
        incorrectCommandBoxClosedMs_ &&
        time.monotonicMs() - *incorrectCommandBoxClosedMs_ < kIncorrectCommandQuietMs;
    if (incorrectCommandBoxOpen_ || quiet) {
        ++incorrectCommandsNotShown_;
        return;
    }
    const QString shown = text.size() > kMaxPayload ? text.left(kMaxPayload) + kCutMark : text;
    incorrectCommandBoxOpen_ = true;
    program.rt.messageBox.show(shown + QStringLiteral(" = incorrect Command got from ") + sender,
                               MessageIcon::None);
    incorrectCommandBoxOpen_ = false;
    incorrectCommandBoxClosedMs_ = time.monotonicMs();
}

}  // namespace kestro

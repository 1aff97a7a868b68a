#pragma once

#include "core/runtime.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace kestro {

// frmHangup: tells the server's user that a client asked to hang up and counts down from
// five; silence counts as consent. Constructing it runs the load steps and starts Timer1.
class HangupDialog : public QWidget {
    Q_OBJECT
  public:
    // Seconds of the countdown, from the first tick to the silent consent.
    static constexpr int kCountdownSeconds = 5;

    HangupDialog(Runtime& rt, bool isEnglish);
    ~HangupDialog() override;

    // Shows the dialog modally and returns when it has been hidden (OK, Deny, Esc, the end of
    // the countdown) or closed with the close box. Events keep flowing meanwhile.
    void showModal();

    bool ok() const { return ok_; }  // the user's answer; read after showModal()
    QString timeText() const;        // lblTime

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void keyPressEvent(QKeyEvent* event) override;
    void trace(const QString& line);
    void tick();
    void finish(bool ok);

    Runtime& rt_;
    bool ok_ = false;
    int secondsLeft_ = kCountdownSeconds;
    QString unitText_;
    bool open_ = false;
    bool finished_ = false;  // answered or closed: later ticks change nothing
    std::unique_ptr<TimerHandle> timer1_;
    QLabel* lblTime_ = nullptr;
    QPushButton* cmdOK_ = nullptr;
    QPushButton* cmdDeny_ = nullptr;
};

// Moves a window to the middle of the screen by its outer size, frame included (no clamping: a
// window larger than the screen gets a negative position). A window not yet framed by the window
// manager is centred again, once, when its frame becomes known after it is first shown.
void centerForm(QWidget& window);

}  // namespace kestro

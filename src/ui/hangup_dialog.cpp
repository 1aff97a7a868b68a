#include "ui/hangup_dialog.h"

#include "ui/controls.h"
#include "ui/pictures.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <cmath>

namespace kestro {

namespace {

// Long enough that the modal loop sleeps until something happens.
constexpr int kModalWaitMs = 60 * 60 * 1000;

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, Qt::Alignment align,
                  int left, int top, int width) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(align | Qt::AlignTop);
    label->setGeometry(px(left), px(top), px(width), px(195));
    return label;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& text, int left) {
    auto* button = new EnterButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(px(left), px(780), px(1275), px(375));
    return button;
}

}  // namespace

HangupDialog::HangupDialog(Runtime& rt, bool isEnglish)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      rt_(rt) {
    setObjectName(QStringLiteral("frmHangup"));
    setWindowIcon(pictures::programIconSet());
    setFont(pictures::windowFont());
    setFixedSize(px(3405), px(1290));

    // Buttons first: they alone take the focus, OK before Deny.
    cmdOK_ = makeButton(this, "cmdOK", QStringLiteral("OK"), 360);
    cmdDeny_ = makeButton(this, "cmdDeny", QStringLiteral("Abweisen"), 1860);
    setTabOrder(cmdOK_, cmdDeny_);
    connect(cmdOK_, &QPushButton::clicked, this, [this] { finish(true); });
    connect(cmdDeny_, &QPushButton::clicked, this, [this] { finish(false); });

    auto* lblWantTo =
        makeLabel(this, "lblWantTo", QStringLiteral("Anfrage zum Trennen der Verbindung..."),
                  Qt::AlignHCenter, 60, 60, 3255);
    auto* lblDisc = makeLabel(this, "lblDisc", QStringLiteral("Verbindung wird getrennt in"),
                              Qt::AlignLeft, 120, 360, 2055);
    // Keeps its designed text, in both languages, until the first tick.
    lblTime_ =
        makeLabel(this, "lblTime", QStringLiteral("5 Sekunden"), Qt::AlignLeft, 2280, 360, 975);
    cmdOK_->setFocus();

    // Load steps.
    centerForm(*this);
    if (isEnglish) {
        setWindowTitle(QStringLiteral("Hangup"));
        lblWantTo->setText(QStringLiteral("Request for disconnect"));
        lblDisc->setText(QStringLiteral("Connection closed in"));
        cmdDeny_->setText(QStringLiteral("Deny"));
        unitText_ = QStringLiteral(" Seconds");
    } else {
        setWindowTitle(QStringLiteral("Verbindung beenden"));
        unitText_ = QStringLiteral(" Sekunden");
    }
    ok_ = false;
    secondsLeft_ = kCountdownSeconds;
    timer1_ = rt_.time.startTimer(1000, [this] { tick(); });
}

HangupDialog::~HangupDialog() {
    timer1_.reset();
}

QString HangupDialog::timeText() const {
    return lblTime_->text();
}

void HangupDialog::showModal() {
    if (finished_)
        return;  // already answered before it was shown
    setWindowModality(Qt::ApplicationModal);
    open_ = true;
    show();
    activateWindow();
    cmdOK_->setFocus();
    trace(QStringLiteral("hangup: shown"));
    // Pump first: events queued before this handler began are not what wakes a blocking wait.
    while (open_) {
        rt_.time.pumpEvents();
        if (open_)
            rt_.time.waitForEvents(kModalWaitMs);
    }
    // The caller reads the answer and destroys the dialog; no tick may come in between.
    timer1_.reset();
    trace(ok_ ? QStringLiteral("hangup: ok") : QStringLiteral("hangup: denied"));
}

void HangupDialog::tick() {
    if (finished_)
        return;
    lblTime_->setText(QString::number(secondsLeft_) + unitText_);
    trace(QStringLiteral("hangup: ") + lblTime_->text());
    secondsLeft_ -= 1;
    // Nobody answered in time: silence counts as consent.
    if (secondsLeft_ == -1)
        finish(true);
}

void HangupDialog::finish(bool ok) {
    if (finished_)
        return;
    finished_ = true;
    ok_ = ok;
    open_ = false;
    hide();
}

void HangupDialog::closeEvent(QCloseEvent* event) {
    // The close box ends the dialog without an answer; the caller reads ok() as it stands.
    event->accept();
    finished_ = true;
    open_ = false;
}

void HangupDialog::keyPressEvent(QKeyEvent* event) {
    // Esc is the Deny button's key.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        cmdDeny_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HangupDialog::trace(const QString& line) {
    if (rt_.trace)
        rt_.trace->line(line);
}

namespace {

// Moves `window` so that its outer rectangle, frame included, sits in the middle of the screen.
void centerByFrame(QWidget& window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    const QSize outer = window.frameGeometry().size();
    // Computed in floating point and applied as it comes out: a window larger than the screen
    // gets a negative position.
    const double left = area.width() / 2.0 - outer.width() / 2.0;
    const double top = area.height() / 2.0 - outer.height() / 2.0;
    window.move(area.x() + static_cast<int>(std::lround(left)),
                area.y() + static_cast<int>(std::lround(top)));
}

// Until a window has been shown, the window manager has not framed it and frameGeometry() is
// the client area. This watcher centres the window once more as soon as its frame is known
// (the first show, move or paint after which the outer rectangle differs from the client area),
// then goes away. Without a frame (no window manager, no display) it never acts: the client area
// is the outer size then.
class CenterWhenFramed : public QObject {
  public:
    static inline const QString kName = QStringLiteral("centerWhenFramed");

    explicit CenterWhenFramed(QWidget& window) : QObject(&window), window_(window) {
        setObjectName(kName);
        window.installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        const bool mayKnowFrame =
            type == QEvent::Show || type == QEvent::Move || type == QEvent::Paint;
        if (watched == &window_ && mayKnowFrame && !done_ && window_.isVisible() &&
            window_.frameGeometry().size() != window_.size()) {
            done_ = true;
            // After the event: the move must not run inside the window system's own handling.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    centerByFrame(window_);
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget& window_;
    bool done_ = false;
};

}  // namespace

void centerForm(QWidget& window) {
    centerByFrame(window);
    const bool framed = window.frameGeometry().size() != window.size();
    if (!framed && !window.findChild<QObject*>(CenterWhenFramed::kName, Qt::FindDirectChildrenOnly))
        new CenterWhenFramed(window);
}

}  // namespace kestro

#include "ui/status_window.h"

#include "core/catalogue.h"
#include "ui/controls.h"
#include "ui/hangup_dialog.h"
#include "ui/pictures.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>

namespace kestro {

const QString StatusWindow::kTitle = QStringLiteral("Kestro");
const QString StatusWindow::kServerTitle = QStringLiteral("Kestro - Server");

namespace {

const QString kApplication = QStringLiteral("Kestro");
const QString kSection = QStringLiteral("Settings");
const QString kAutoCloseKey = QStringLiteral("AutoClose");

constexpr int kClientWidth = px(5085);
constexpr int kOkTop = 1380;
constexpr int kOkHeight = 375;
constexpr int kBottomMargin = 75;
// Only the upper part of the designed client area (4950 twips) stays visible: the window ends
// a small margin below the OK button; the spare controls further down stay reachable by Tab.
constexpr int kClientHeight = px(kOkTop + kOkHeight + kBottomMargin);

QLabel* makePicture(QWidget* parent, const char* name, const QPixmap& pixmap, int left, int top) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setPixmap(pixmap);
    label->setScaledContents(false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(px(left), px(top), px(480), px(480));
    return label;
}

QLabel* makeTextLine(QWidget* parent, const char* name, int left, int top, int width) {
    auto* label = new QLabel(QStringLiteral("..."), parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(false);
    label->setFont(pictures::windowFont(9.75));
    label->setGeometry(px(left), px(top), px(width), px(255));
    return label;
}

QLineEdit* makeTextBox(QWidget* parent, const char* name, int top) {
    auto* box = new QLineEdit(QStringLiteral("Text1"), parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(px(1320), px(top), px(2535), px(315));
    return box;
}

}  // namespace

StatusWindow::StatusWindow(Runtime& rt, bool isEnglish)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      rt_(rt) {
    setObjectName(QStringLiteral("frmKestro"));
    setWindowTitle(kTitle);
    setWindowIcon(pictures::programIconSet());
    setFont(pictures::windowFont());
    buildControls(isEnglish);

    // The saved choice: only the exact text "1" checks the box.
    const QString autoClose = rt_.settings.read(kApplication, kSection, kAutoCloseKey, "0");
    chkAutoclose_->setChecked(autoClose == QLatin1String("1"));

    setFixedSize(kClientWidth, kClientHeight);
    centerForm(*this);

    registerTitle(kTitle);
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::buildControls(bool isEnglish) {
    // Created in tab order: txtRem, txtArr, cmdOK, chkAutoclose take the focus in turn.
    txtRem_ = makeTextBox(this, "txtRem", 4020);
    txtArr_ = makeTextBox(this, "txtArr", 4500);

    cmdOK_ = new EnterButton(QStringLiteral("OK"), this);
    cmdOK_->setObjectName(QStringLiteral("cmdOK"));
    cmdOK_->setAutoDefault(false);
    cmdOK_->setDefault(false);
    cmdOK_->setGeometry(px(1800), px(kOkTop), px(1395), px(kOkHeight));
    connect(cmdOK_, &QPushButton::clicked, this, &StatusWindow::unload);

    chkAutoclose_ = new QCheckBox(loadMessages(isEnglish).alwaysCloseWhenReady, this);
    chkAutoclose_->setObjectName(QStringLiteral("chkAutoclose"));
    // Designed to just hold its caption in the classic face; where a wider face stands in,
    // the box grows to the right (into free space) so that the caption is not cut off.
    const int autoCloseWidth =
        qBound(px(3315), chkAutoclose_->sizeHint().width(), kClientWidth - px(900) - px(60));
    chkAutoclose_->setGeometry(px(900), px(1020), autoCloseWidth, px(255));

    setTabOrder(txtRem_, txtArr_);
    setTabOrder(txtArr_, cmdOK_);
    setTabOrder(cmdOK_, chkAutoclose_);

    auto* frame = new QGroupBox(this);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setGeometry(px(720), px(60), px(3555), px(915));
    lbl1_ = makeTextLine(frame, "lbl1", 180, 180, 3255);
    lbl2_ = makeTextLine(frame, "lbl2", 60, 540, 3435);

    makePicture(this, "Image1", pictures::programIcon(32), 120, 180);
    imgStatus0_ = makePicture(this, "imgStatus0", pictures::network(), 4440, 180);
    makePicture(this, "imgStatus1", pictures::network(), 4380, 3120);
    imgStatus2_ = makePicture(this, "imgStatus2", pictures::checkMark(), 4380, 3660);
    imgStatus3_ = makePicture(this, "imgStatus3", pictures::cross(), 4380, 4200);

    label1_ = new QLabel(QStringLiteral("Label1"), this);
    label1_->setObjectName(QStringLiteral("Label1"));
    label1_->setTextFormat(Qt::PlainText);
    label1_->setGeometry(px(2340), px(3660), px(2415), px(255));

    // Until the window is first shown, the focus waits on the OK button.
    cmdOK_->setFocus();
}

void StatusWindow::registerTitle(const QString& title) {
    registration_.reset();
    // A close request of another copy closes the window as its close box would. The request
    // may be delivered late, so it must not reach a window that is already gone.
    QPointer<StatusWindow> self(this);
    registration_ = rt_.windows.registerWindow(title, [self] {
        if (self)
            self->unload();
    });
}

void StatusWindow::setTitle(const QString& title) {
    setWindowTitle(title);
    if (loaded_)
        registerTitle(title);
}

void StatusWindow::showAndFocusOk() {
    show();
    activateWindow();
    cmdOK_->setFocus();
}

void StatusWindow::setUpperText(const QString& text) {
    if (lbl1_->text() == text)
        return;
    lbl1_->setText(text);
    trace(QStringLiteral("upper: ") + text);
}

void StatusWindow::setLowerText(const QString& text) {
    if (lbl2_->text() == text)
        return;
    lbl2_->setText(text);
    trace(QStringLiteral("lower: ") + text);
}

QString StatusWindow::lowerText() const {
    return lbl2_->text();
}

QString StatusWindow::upperText() const {
    return lbl1_->text();
}

void StatusWindow::setPicture(Picture picture) {
    picture_ = picture;
    switch (picture) {
        case Picture::Network:
            imgStatus0_->setPixmap(pictures::network());
            break;
        case Picture::Success:
            imgStatus0_->setPixmap(imgStatus2_->pixmap());
            trace(QStringLiteral("picture: success"));
            break;
        case Picture::Failure:
            imgStatus0_->setPixmap(imgStatus3_->pixmap());
            trace(QStringLiteral("picture: failure"));
            break;
    }
}

bool StatusWindow::autoCloseChecked() const {
    return chkAutoclose_->checkState() == Qt::Checked;
}

void StatusWindow::setServerAddressText(const QString& text) {
    label1_->setText(text);
}

QString StatusWindow::serverAddressText() const {
    return label1_->text();
}

// Every datagram sets both boxes, mostly to the text they hold already (one client, one
// request); setting a line edit lays its text out again, so an unchanged text is left alone.
void StatusWindow::setLastSender(const QString& text) {
    if (txtRem_->text() != text)
        txtRem_->setText(text);
}

void StatusWindow::setLastArrival(const QString& text) {
    if (txtArr_->text() != text)
        txtArr_->setText(text);
}

void StatusWindow::unload() {
    if (!loaded_)
        return;
    // Marked first, so that anything the steps below set off cannot unload a second time.
    loaded_ = false;
    rt_.settings.write(kApplication, kSection, kAutoCloseKey,
                       chkAutoclose_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    registration_.reset();
    hide();
    trace(QStringLiteral("closed"));
    emit unloaded();
    // Later, not now: the caller may be one of this window's own handlers (the OK button).
    deleteLater();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    // The close box: the window always closes, after its unload steps.
    event->accept();
    unload();
}

void StatusWindow::keyPressEvent(QKeyEvent* event) {
    // The window has no cancel button: Esc does nothing.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StatusWindow::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    cmdOK_->setFocus();
}

void StatusWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownTraced_) {
        shownTraced_ = true;
        trace(QStringLiteral("shown"));
    }
}

void StatusWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        shownTraced_ = false;
}

void StatusWindow::trace(const QString& line) {
    if (rt_.trace)
        rt_.trace->line(line);
}

}  // namespace kestro

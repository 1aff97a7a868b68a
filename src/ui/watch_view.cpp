/*
 * Turns the reported uplink state and usage counts into one picture, one text and occasional
 * notices, shown through a tray icon or, without a tray, a small window. Both faces share a single
 * menu, whose choices leave the view only as signals; nothing here dials, hangs up or quits.
 * setUplink() and setUsage() store what they are given and then call showText(), which composes
 * the whole text anew from the stored state. The free functions keep no state, so the picture and
 * the wording depend only on their arguments.
 */
#include "ui/watch_view.h"

#include "core/byte_size.h"

#include "ui/pictures.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <limits>

namespace kestro {

namespace {

constexpr quint32 kConnected = 8192;
constexpr quint32 kDisconnected = 8193;

QPixmap pixmapFor(UplinkPicture picture) {
    switch (picture) {
        case UplinkPicture::Connected:
            return pictures::uplinkConnected();
        case UplinkPicture::Dialing:
            return pictures::uplinkDialing();
        case UplinkPicture::None:
            break;
    }
    // Reached for None and for a value outside the enumeration, so a pixmap is returned in every
    // case.
    return pictures::uplinkNone();
}

// A menu text shows "&" as a mnemonic marker; a name's own "&" must stay a character.
QString menuText(const QString& text) {
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&&"));
    return escaped;
}

// Tooltips are taken as rich text when they look like it; such a text is shown literally.
QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

// The fallback window: closing it is the same as choosing Quit.
class WatchWindow : public QWidget {
  public:
    explicit WatchWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Refusing the event keeps Qt from closing the window; whether it goes away is left to
        // whoever handles the callback.
        event->ignore();
        if (onClose_)
            onClose_();
    }

  private:
    std::function<void()> onClose_;
};

}  // namespace

bool trayAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

UplinkPicture pictureFor(const Uplink& uplink) {
    // An inactive uplink gives None whatever its code, so a leftover 8192 cannot show as
    // connected.
    if (!uplink.active || uplink.code == kDisconnected)
        return UplinkPicture::None;
    return uplink.code == kConnected ? UplinkPicture::Connected : UplinkPicture::Dialing;
}

QString describeUplink(const Catalogue& msg, const Uplink& uplink) {
    if (!uplink.active)
        return msg.noUplink;
    switch (uplink.code) {
        case kConnected:
            return msg.uplinkIsConnected.arg(uplink.entry);
        case kDisconnected:
            return msg.uplinkIsDisconnected.arg(uplink.entry);
        default:
            // Both values go into one arg() call, which replaces them in a single pass: an entry
            // name containing "%2" is not taken for a placeholder.
            return msg.uplinkBeingDialed.arg(uplink.entry, QString::number(uplink.code));
    }
}

QString formatDuration(quint64 seconds) {
    // 93789 seconds give 26 hours, 1563 % 60 = 3 minutes and 9 seconds: "26:03:09".
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
        .arg(seconds % 60, 2, 10, QChar(u'0'));
}

QString describeUsage(const Catalogue& msg, const UsageShown& usage) {
    // The test is whether a limit is present, not its value, so a limit of 0 is still shown as a
    // limit.
    const QString month =
        usage.limitBytes
            ? msg.bytesThisMonthOfLimit.arg(formatByteSize(usage.monthBytes, msg.decimalPoint),
                                            formatByteSize(*usage.limitBytes, msg.decimalPoint))
            : msg.bytesThisMonth.arg(formatByteSize(usage.monthBytes, msg.decimalPoint));
    // Both counts come from the wire: their sum stops at the largest count rather than wrap.
    const quint64 session =
        usage.bytesSent > std::numeric_limits<quint64>::max() - usage.bytesReceived
            ? std::numeric_limits<quint64>::max()
            : usage.bytesSent + usage.bytesReceived;
    const QString separator = QStringLiteral(" \u00b7 ");
    return msg.timeOnline.arg(formatDuration(usage.onlineSeconds)) + separator +
           msg.bytesThisSession.arg(formatByteSize(session, msg.decimalPoint)) + separator + month;
}

// The catalogue is kept by reference and must outlive the view. The menu is created first because
// the tray icon or the window's button is handed a pointer to it.
WatchView::WatchView(const Catalogue& msg, bool useTray, const QString& title)
    : msg_(msg), menu_(std::make_unique<QMenu>()) {
    setEntries({});
    if (useTray) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setContextMenu(menu_.get());
    } else {
        buildWindow(title);
    }
    // Needs the tray icon or the window to exist already, and gives it a picture and text before
    // it is shown.
    setUplink(Uplink{});
    known_ = false;  // the first state reported is not a change to announce
    if (tray_)
        tray_->show();
    if (window_)
        window_->show();
}

WatchView::~WatchView() {
    // The window has no parent to delete it. It goes before the members do, so its button never
    // outlives the menu it points to; a window already destroyed leaves the QPointer null, and
    // deleting null does nothing.
    delete window_.data();
}

void WatchView::buildWindow(const QString& title) {
    auto* window = new WatchWindow([this] { emit quitRequested(); });
    window->setObjectName(QStringLiteral("frmWatch"));
    window->setWindowTitle(title);
    window->setWindowIcon(pictures::programIconSet());
    window->setFont(pictures::windowFont());
    windowPicture_ = new QLabel(window);
    windowPicture_->setObjectName(QStringLiteral("imgUplink"));
    windowText_ = new QLabel(window);
    windowText_->setObjectName(QStringLiteral("lblUplink"));
    // Keeps an entry name that looks like markup literal, so showText() can pass the text
    // unconverted.
    windowText_->setTextFormat(Qt::PlainText);
    windowText_->setMinimumWidth(220);
    auto* button = new QPushButton(msg_.watchMenuButton, window);
    button->setObjectName(QStringLiteral("cmdMenu"));
    button->setMenu(menu_.get());
    auto* row = new QHBoxLayout;
    row->addWidget(windowPicture_);
    row->addWidget(windowText_, 1);
    auto* column = new QVBoxLayout(window);
    column->addLayout(row);
    column->addWidget(button);
    window_ = window;
}

void WatchView::setEntries(const QStringList& entries) {
    // Deletes the old actions along with their connections, while the menu object stays the same
    // and the tray icon or button need not be told.
    menu_->clear();
    for (const QString& entry : entries.mid(0, kMaxMenuEntries)) {
        QAction* action = menu_->addAction(menuText(msg_.menuConnect.arg(entry)));
        // The name is captured by value and unescaped, so the signal carries the entry itself and
        // not its menu text.
        connect(action, &QAction::triggered, this, [this, entry] { emit connectRequested(entry); });
    }
    menu_->addSeparator();
    connect(menu_->addAction(menuText(msg_.menuDisconnect)), &QAction::triggered, this,
            [this] { emit disconnectRequested(); });
    connect(menu_->addAction(menuText(msg_.menuQuit)), &QAction::triggered, this,
            [this] { emit quitRequested(); });
}

void WatchView::setUplink(const Uplink& uplink) {
    // The old state must be read before uplink_ is overwritten below; while known_ is false it
    // never counts as connected.
    const bool wasConnected = known_ && pictureFor(uplink_) == UplinkPicture::Connected;
    const bool isConnected = pictureFor(uplink) == UplinkPicture::Connected;
    const QString previousEntry = uplink_.entry;
    const bool announce = known_;
    uplink_ = uplink;
    known_ = true;
    picture_ = pictureFor(uplink);
    // Another connection, or none: what was shown of the last one's usage is over.
    if (!uplink.active || uplink.entry != previousEntry)
        usage_.reset();
    const QPixmap pixmap = pixmapFor(picture_);
    if (tray_)
        tray_->setIcon(QIcon(pixmap));
    if (window_)
        windowPicture_->setPixmap(pixmap);
    showText();
    if (!announce)
        return;
    // Only a change between connected and not connected gives a notice, so a repeated 8192 stays
    // silent. A drop is announced with the previous entry, since the new state may name none.
    if (isConnected && !wasConnected)
        notice(msg_.uplinkIsConnected.arg(uplink.entry));
    else if (wasConnected && !isConnected)
        notice(msg_.uplinkNoLongerConnected.arg(previousEntry));
}

void WatchView::setUsage(const std::optional<UsageShown>& usage) {
    usage_ = usage;
    showText();
}

void WatchView::showQuotaReached(const QString& entry, int percent) {
    notice(msg_.quotaReachedNotice.arg(QString::number(percent), entry));
}

void WatchView::showIdleHangUp(int seconds, int minutes) {
    notice(msg_.idleHangUpNotice.arg(QString::number(seconds), QString::number(minutes)));
}

void WatchView::showText() {
    toolTip_ = describeUplink(msg_, uplink_);
    // Usage can be stored while no uplink is active; it is then left out of the text.
    if (usage_ && uplink_.active)
        toolTip_ += u'\n' + describeUsage(msg_, *usage_);
    if (tray_)
        tray_->setToolTip(plainToolTip(toolTip_));
    if (window_)
        windowText_->setText(toolTip_);
}

void WatchView::notice(const QString& text) {
    // Recorded with or without a tray; without one, no message is displayed.
    lastNotice_ = text;
    if (tray_)
        tray_->showMessage(QStringLiteral("Kestro"), text, QSystemTrayIcon::Information);
}

}  // namespace kestro

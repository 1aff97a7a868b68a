#pragma once

#include "core/catalogue.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QSystemTrayIcon;

namespace kestro {

// What a watcher was told of the uplink: the first active connection's entry and state, or
// that none is active.
struct Uplink {
    bool active = false;
    quint32 code = 0;
    QString entry;
    bool operator==(const Uplink&) const = default;
};

// What a watcher was told of the active connection's usage ("online:"): seconds online, bytes
// this session, bytes of its entry this limit month, and the entry's monthly limit if set.
struct UsageShown {
    quint64 onlineSeconds = 0;
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0;
    quint64 monthBytes = 0;
    std::optional<quint64> limitBytes;
    bool operator==(const UsageShown&) const = default;
};

enum class UplinkPicture { None, Dialing, Connected };

// Whether the desktop offers a tray for the watch mode's icon.
bool trayAvailable();

// Connected (8192) shows the connected picture; an ended line (8193) or none at all the
// picture of no connection; every other state the dialing picture.
UplinkPicture pictureFor(const Uplink& uplink);

// The uplink in words, in the catalogue's language: the entry and its state.
QString describeUplink(const Catalogue& msg, const Uplink& uplink);

// Seconds as H:MM:SS; the hours are not bounded ("26:03:09").
QString formatDuration(quint64 seconds);
// The usage in words: time online, bytes this session (sent plus received), bytes this month
// and the limit when one is set, separated by " \u00b7 ".
QString describeUsage(const Catalogue& msg, const UsageShown& usage);

// The watch mode's face with a display: a tray icon whose picture and tooltip follow the
// uplink, with the menu "Connect 'NAME'" per entry, "Disconnect", "Quit"; or, where the desktop
// has no tray, a small window with the same picture, text and menu. Entry names are shown as
// plain text.
class WatchView : public QObject {
    Q_OBJECT
  public:
    // Most entries the menu offers.
    static constexpr int kMaxMenuEntries = 256;

    // `useTray`: whether the desktop offers a tray (QSystemTrayIcon::isSystemTrayAvailable()).
    // `title`: the window's caption where there is no tray.
    WatchView(const Catalogue& msg, bool useTray, const QString& title = QStringLiteral("Kestro"));
    ~WatchView() override;
    WatchView(const WatchView&) = delete;
    WatchView& operator=(const WatchView&) = delete;

    // Rebuilds the menu from the phonebook's names, in order, at most kMaxMenuEntries.
    void setEntries(const QStringList& entries);
    // Shows the state; a desktop notice when the line comes up and when a connected line drops.
    void setUplink(const Uplink& uplink);
    // The usage of the active connection, shown beneath its state while one is active; nullopt
    // when none is known.
    void setUsage(const std::optional<UsageShown>& usage);
    // Desktop notices: `entry` has used `percent` of its monthly limit; the server hangs up in
    // `seconds` because the line has been idle for `minutes`.
    void showQuotaReached(const QString& entry, int percent);
    void showIdleHangUp(int seconds, int minutes);

    QMenu* menu() const { return menu_.get(); }
    UplinkPicture picture() const { return picture_; }
    QString toolTip() const { return toolTip_; }
    bool usesTray() const { return tray_ != nullptr; }
    QWidget* window() const { return window_; }  // null with a tray
    QString lastNotice() const { return lastNotice_; }

  signals:
    void connectRequested(const QString& entry);
    void disconnectRequested();
    void quitRequested();

  private:
    void buildWindow(const QString& title);
    void notice(const QString& text);
    void showText();

    const Catalogue& msg_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QPointer<QWidget> window_;
    QLabel* windowPicture_ = nullptr;
    QLabel* windowText_ = nullptr;
    Uplink uplink_;
    std::optional<UsageShown> usage_;
    bool known_ = false;  // an uplink state has been shown
    UplinkPicture picture_ = UplinkPicture::None;
    QString toolTip_;
    QString lastNotice_;
};

}  // namespace kestro

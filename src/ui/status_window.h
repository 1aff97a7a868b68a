#pragma once

#include "core/runtime.h"

#include <QString>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestro {

// The program's main window, frmKestro. On a client it is the status window; on the server it
// stays hidden. It holds no socket: whoever owns the datagram endpoint closes it when the window
// says it has unloaded. Constructing it runs the load steps; unload() runs the unload steps,
// after which the window is gone for good (it is deleted later, so a handler of the window
// itself may unload it).
class StatusWindow : public QWidget {
    Q_OBJECT
  public:
    enum class Picture { Network, Success, Failure };

    static const QString kTitle;        // "Kestro"
    static const QString kServerTitle;  // "Kestro - Server"

    StatusWindow(Runtime& rt, bool isEnglish);
    ~StatusWindow() override;

    // The caption; the title by which other copies find the window follows it.
    void setTitle(const QString& title);
    void showAndFocusOk();
    void setUpperText(const QString& text);  // lbl1, plain text
    void setLowerText(const QString& text);  // lbl2, plain text
    QString lowerText() const;
    QString upperText() const;
    void setPicture(Picture picture);  // imgStatus(0) takes the picture of imgStatus(2) or (3)
    Picture picture() const { return picture_; }
    bool autoCloseChecked() const;
    void setServerAddressText(const QString& text);  // Label1
    void setLastSender(const QString& text);         // txtRem
    void setLastArrival(const QString& text);        // txtArr
    QString serverAddressText() const;

    // Unload steps: store the auto-close setting; then the window disappears and unloaded() is
    // emitted, on which the endpoint's owner closes it. No effect when already unloaded.
    void unload();
    bool isLoaded() const { return loaded_; }

  signals:
    void unloaded();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

  private:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void buildControls(bool isEnglish);
    void registerTitle(const QString& title);
    void trace(const QString& line);

    Runtime& rt_;
    std::unique_ptr<WindowRegistration> registration_;
    bool loaded_ = true;
    bool shownTraced_ = false;
    Picture picture_ = Picture::Network;
    QLabel* lbl1_ = nullptr;
    QLabel* lbl2_ = nullptr;
    QLabel* imgStatus0_ = nullptr;
    QLabel* imgStatus2_ = nullptr;
    QLabel* imgStatus3_ = nullptr;
    QLabel* label1_ = nullptr;
    QCheckBox* chkAutoclose_ = nullptr;
    QPushButton* cmdOK_ = nullptr;
    QLineEdit* txtRem_ = nullptr;
    QLineEdit* txtArr_ = nullptr;
};

}  // namespace kestro

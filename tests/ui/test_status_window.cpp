/*
 * Takes a StatusWindow through its life on fake settings, a fake window registry, a fake clock and
 * a trace. Rig::load() creates the window, which reads the auto-close setting and registers its
 * title while still hidden; showAndFocusOk() then makes it visible. Closing it by any of the
 * tested routes writes the setting once, emits unloaded, removes the title and leaves the object
 * to a deferred delete. Tests can therefore still query the window after it has unloaded, until
 * flushDeletes() runs.
 */
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "ui/status_window.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>

using namespace kestro;
using namespace kestro::testing;

namespace {

// Used both to seed the stored value and to build the expected "key=value" entries in the list of
// writes.
const QString kAutoCloseKey = QStringLiteral("Kestro/Settings/AutoClose");

// One copy's fake services and its status window.
struct Rig : FakeRuntime {
    Runtime& rt = runtime();
    // Becomes null when the window is destroyed, so a test can observe the deferred delete and the
    // destructor does not delete a second time.
    QPointer<StatusWindow> window;

    // Meant for one call per Rig: a second would overwrite the only pointer through which the
    // destructor frees the first window.
    StatusWindow& load(bool english = false) {
        window = new StatusWindow(rt, english);
        return *window;
    }
    template <typename T>
    T* control(const char* name) const {
        // Dereferences the window, so load() has to come first.
        return window->findChild<T*>(QLatin1String(name));
    }
    QPushButton* ok() const { return control<QPushButton>("cmdOK"); }
    QCheckBox* autoClose() const { return control<QCheckBox>("chkAutoclose"); }

    // The body runs before the FakeRuntime base is destroyed, so the window goes while the
    // services it was given still exist.
    ~Rig() {
        delete window.data();
        flushDeletes();
    }
    static void flushDeletes() {
        // The tests run no event loop that would carry out a deleteLater(), so the deferred
        // deletes are sent by hand. A null receiver means those of all objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// The last two send the same close request; they differ in whether it arrives during the call or
// later from the fake clock.
enum class CloseBy {
    OkClick,
    EnterOnOk,
    KeypadEnterOnOk,
    CloseBox,
    DirectoryRequest,
    LateDirectoryRequest
};

}  // namespace

Q_DECLARE_METATYPE(CloseBy)

class TestStatusWindow : public QObject {
    Q_OBJECT
  private slots:
    void autoCloseSetting_data();
    void autoCloseSetting();
    void checkBoxCaption_data();
    void checkBoxCaption();
    void window();
    void controls_data();
    void controls();
    void tabOrder();
    void unloadPaths_data();
    void unloadPaths();
    void serverTitle();
    void escapeDoesNothing();
    void textsArePlain();
    void pictures();
    void trace();
};

// Only the exact text "1" checks the box. " 1", "01" and "2" load as unchecked, and unloading then
// replaces them with "0" unless the box was clicked.
void TestStatusWindow::autoCloseSetting_data() {
    QTest::addColumn<QVariant>("stored");  // invalid: no setting yet
    QTest::addColumn<bool>("checkedAtLoad");
    QTest::addColumn<bool>("toggle");
    QTest::addColumn<QString>("written");

    QTest::newRow("absent") << QVariant() << false << false << "0";
    QTest::newRow("one") << QVariant("1") << true << false << "1";
    QTest::newRow("one, unchecked") << QVariant("1") << true << true << "0";
    QTest::newRow("zero, checked") << QVariant("0") << false << true << "1";
    QTest::newRow("leading space") << QVariant(" 1") << false << false << "0";
    QTest::newRow("leading zero") << QVariant("01") << false << false << "0";
    QTest::newRow("two") << QVariant("2") << false << false << "0";
    QTest::newRow("two, checked") << QVariant("2") << false << true << "1";
    QTest::newRow("empty") << QVariant("") << false << false << "0";
}

void TestStatusWindow::autoCloseSetting() {
    QFETCH(QVariant, stored);
    QFETCH(bool, checkedAtLoad);
    QFETCH(bool, toggle);
    QFETCH(QString, written);

    Rig rig;
    // Leaving the key out keeps the "absent" row distinct from the "empty" row, which stores an
    // empty text.
    if (stored.isValid())
        rig.settings.values[kAutoCloseKey] = stored.toString();
    StatusWindow& window = rig.load();
    QCOMPARE(rig.autoClose()->isChecked(), checkedAtLoad);
    QCOMPARE(window.autoCloseChecked(), checkedAtLoad);

    if (toggle)
        rig.autoClose()->click();
    // The inequality works as an exclusive or: for "one, unchecked" true != true gives false, the
    // state after the click.
    QCOMPARE(window.autoCloseChecked(), checkedAtLoad != toggle);
    // Clicking the box writes nothing by itself; the value is stored when OK unloads the window.
    QVERIFY(rig.settings.writes.isEmpty());
    rig.ok()->click();
    // Comparing the whole list also proves that there is exactly one write, even when the value
    // has not changed, as in the row "one".
    QCOMPARE(rig.settings.writes, QStringList{kAutoCloseKey + '=' + written});
}

void TestStatusWindow::checkBoxCaption_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QKeySequence>("accessKey");

    // The ampersand marks the access key, from which Qt derives Alt+A. The English caption has
    // none, so its shortcut is the empty sequence.
    QTest::newRow("German") << false
                            << QStringLiteral("Immer &automatisch schlie\u00dfen wenn bereit")
                            << QKeySequence(Qt::ALT | Qt::Key_A);
    QTest::newRow("English") << true << "Always close when ready" << QKeySequence();
}

void TestStatusWindow::checkBoxCaption() {
    QFETCH(bool, english);
    QFETCH(QString, caption);
    QFETCH(QKeySequence, accessKey);

    Rig rig;
    rig.load(english);
    QCOMPARE(rig.autoClose()->text(), caption);
    QCOMPARE(rig.autoClose()->shortcut(), accessKey);
}

void TestStatusWindow::window() {
    Rig rig;
    StatusWindow& window = rig.load();

    QCOMPARE(window.windowTitle(), StatusWindow::kTitle);
    // The title is registered on construction, so the window can be found before it is shown.
    QCOMPARE(rig.windows.registeredTitles(), QStringList{"Kestro"});
    // The window holds no socket: the start-up owns the endpoint.
    QCOMPARE(rig.network.endpointsMade, 0);
    QVERIFY(!window.isVisible());

    // Fixed size: the designed width, cut off a margin below the OK button.
    QCOMPARE(window.size(), QSize(339, 122));
    QCOMPARE(window.minimumSize(), window.maximumSize());
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!window.windowIcon().isNull());

    // Centred on the screen, to the pixel.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = window.frameGeometry();
    // Width 339 on a screen 800 wide leaves 461, so left = 230 gives 460 + 339 - 800 = -1, which
    // is within the tolerance.
    QVERIFY(qAbs(2 * frame.left() + frame.width() - screen.width()) <= 1);
    QVERIFY(qAbs(2 * frame.top() + frame.height() - screen.height()) <= 1);
}

void TestStatusWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");  // relative to the window
    QTest::addColumn<QString>("text");    // empty for pictures and the frame
    QTest::addColumn<bool>("inView");

    QTest::newRow("Image1") << "Image1" << QRect(8, 12, 32, 32) << "" << true;
    QTest::newRow("Frame1") << "Frame1" << QRect(48, 4, 237, 61) << "" << true;
    // The sums add the frame's own position to the offset within it: 48 + 12 and 4 + 12 put lbl1
    // at (60, 16) in the window.
    QTest::newRow("lbl1") << "lbl1" << QRect(48 + 12, 4 + 12, 217, 17) << "..." << true;
    QTest::newRow("lbl2") << "lbl2" << QRect(48 + 4, 4 + 36, 229, 17) << "..." << true;
    QTest::newRow("imgStatus0") << "imgStatus0" << QRect(296, 12, 32, 32) << "" << true;
    QTest::newRow("chkAutoclose") << "chkAutoclose" << QRect(60, 68, 221, 17)
                                  << QStringLiteral("Immer &automatisch schlie\u00dfen wenn bereit")
                                  << true;
    QTest::newRow("cmdOK") << "cmdOK" << QRect(120, 92, 93, 25) << "OK" << true;
    // The rows from here on lie below the window's height of 122. These controls exist and count
    // as visible to Qt, but the window's edge cuts them off.
    QTest::newRow("imgStatus1") << "imgStatus1" << QRect(292, 208, 32, 32) << "" << false;
    QTest::newRow("imgStatus2") << "imgStatus2" << QRect(292, 244, 32, 32) << "" << false;
    QTest::newRow("imgStatus3") << "imgStatus3" << QRect(292, 280, 32, 32) << "" << false;
    QTest::newRow("Label1") << "Label1" << QRect(156, 244, 161, 17) << "Label1" << false;
    QTest::newRow("txtRem") << "txtRem" << QRect(88, 268, 169, 21) << "Text1" << false;
    QTest::newRow("txtArr") << "txtArr" << QRect(88, 300, 169, 21) << "Text1" << false;
}

void TestStatusWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, inView);

    Rig rig;
    StatusWindow& window = rig.load();
    // isVisible() is true only when the ancestors are shown too, so the window must be up before
    // the checks.
    window.showAndFocusOk();
    auto* control = window.findChild<QWidget*>(name);
    QVERIFY(control);
    QVERIFY(control->isVisible());
    QVERIFY(control->isEnabled());
    // Mapping to the window makes the position comparable whether the control sits in the window
    // directly or inside the frame.
    const QRect inWindow(control->mapTo(&window, QPoint(0, 0)), control->size());
    if (name == "chkAutoclose") {
        // May grow to hold its caption in whatever face stands in for the classic one.
        QCOMPARE(inWindow.topLeft(), geometry.topLeft());
        QCOMPARE(inWindow.height(), geometry.height());
        QVERIFY(inWindow.width() >= geometry.width());
    } else {
        QCOMPARE(inWindow, geometry);
    }
    // contains() needs the whole rectangle: cmdOK spans rows 92 to 116 of 0 to 121 and is in view,
    // while imgStatus1 starts at 208.
    QCOMPARE(window.rect().contains(inWindow), inView);

    // Texts and pictures are both QLabels, so the pixmap tells them apart, and this test has to
    // precede the picture branch. Frame1 matches no branch and has only its geometry and state
    // checked.
    if (auto* label = qobject_cast<QLabel*>(control); label && label->pixmap().isNull()) {
        QCOMPARE(label->text(), text);
    } else if (auto* picture = qobject_cast<QLabel*>(control)) {
        // Pictures are shown at their own size.
        QCOMPARE(picture->pixmap().size(), QSize(32, 32));
        QVERIFY(!picture->hasScaledContents());
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QCOMPARE(button->text(), text);
    } else if (auto* box = qobject_cast<QLineEdit*>(control)) {
        QCOMPARE(box->text(), text);
    }
    if (name == "lbl1" || name == "lbl2") {
        const QFont font = control->font();
        // family() returns the name that was requested and not the face found for it, so this
        // holds where the font is not installed.
        QCOMPARE(font.family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(font.pointSizeF(), 9.75);
        QCOMPARE(font.weight(), QFont::Normal);
        QVERIFY(qobject_cast<QLabel*>(control)->alignment() & Qt::AlignHCenter);
    }
    // Narrower than the QAbstractButton cast above: the check box has no default-button flags.
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }
}

void TestStatusWindow::tabOrder() {
    Rig rig;
    StatusWindow& window = rig.load();
    window.showAndFocusOk();
    QCOMPARE(window.focusWidget(), rig.ok());

    QStringList order;
    // One press more than there are stops: from cmdOK the fourth Tab comes back to it and the
    // fifth shows that the cycle repeats. The two text boxes take part although they are out of
    // view.
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
        order << window.focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{"chkAutoclose", "txtRem", "txtArr", "cmdOK", "chkAutoclose"}));
}

void TestStatusWindow::unloadPaths_data() {
    QTest::addColumn<CloseBy>("closeBy");
    QTest::newRow("OK button") << CloseBy::OkClick;
    QTest::newRow("Enter on OK") << CloseBy::EnterOnOk;
    QTest::newRow("keypad Enter on OK") << CloseBy::KeypadEnterOnOk;
    QTest::newRow("close box") << CloseBy::CloseBox;
    QTest::newRow("close request") << CloseBy::DirectoryRequest;
    QTest::newRow("close request as event") << CloseBy::LateDirectoryRequest;
}

void TestStatusWindow::unloadPaths() {
    QFETCH(CloseBy, closeBy);

    Rig rig;
    // A stored "1" makes the write at unload distinguishable from the "0" that a missing setting
    // would produce.
    rig.settings.values[kAutoCloseKey] = "1";
    StatusWindow& window = rig.load();
    // Has to be connected before the window closes, or the signal would be missed.
    QSignalSpy unloaded(&window, &StatusWindow::unloaded);
    window.showAndFocusOk();

    switch (closeBy) {
        case CloseBy::OkClick:
            QTest::mouseClick(rig.ok(), Qt::LeftButton);
            break;
        case CloseBy::EnterOnOk:
            QTest::keyClick(window.focusWidget(), Qt::Key_Return);
            break;
        case CloseBy::KeypadEnterOnOk:
            QTest::keyClick(window.focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
            break;
        case CloseBy::CloseBox:
            QVERIFY(window.close());
            break;
        case CloseBy::DirectoryRequest:
            // Without a clock the registry delivers the request inside postClose(), so the window
            // has unloaded when the call returns.
            rig.windows.time = nullptr;  // delivered at once
            QVERIFY(rig.windows.postClose(rig.windows.findWindow(StatusWindow::kTitle)));
            break;
        case CloseBy::LateDirectoryRequest:
            rig.windows.time = &rig.time;
            QVERIFY(rig.windows.postClose(rig.windows.findWindow(StatusWindow::kTitle)));
            // With a clock the request is only queued: the window stays loaded until
            // runUntilIdle() delivers it.
            QVERIFY(window.isLoaded());
            rig.time.runUntilIdle();
            break;
    }

    QVERIFY(!window.isLoaded());
    QVERIFY(!window.isVisible());
    QCOMPARE(unloaded.count(), 1);
    QCOMPARE(rig.settings.writes, QStringList{kAutoCloseKey + "=1"});
    QVERIFY(rig.windows.registeredTitles().isEmpty());

    // Unloading again changes nothing; the window goes away with the next deferred delete.
    window.unload();
    QCOMPARE(unloaded.count(), 1);
    QCOMPARE(rig.settings.writes.size(), 1);
    // From here on the reference named window dangles; only the QPointer may be asked.
    Rig::flushDeletes();
    QVERIFY(rig.window.isNull());
}

void TestStatusWindow::serverTitle() {
    Rig rig;
    rig.windows.time = &rig.time;
    StatusWindow& window = rig.load();
    window.setTitle(StatusWindow::kServerTitle);
    QCOMPARE(window.windowTitle(), StatusWindow::kServerTitle);
    // A single entry shows that the new title has replaced the old one in the registry and was not
    // added beside it.
    QCOMPARE(rig.windows.registeredTitles(), QStringList{"Kestro - Server"});

    // A close request that is still on its way when the window has gone reaches nothing.
    QVERIFY(rig.windows.postClose(rig.windows.findWindow(StatusWindow::kServerTitle)));
    // Unloading and deleting before the clock runs puts the queued request after the window's end.
    window.unload();
    Rig::flushDeletes();
    QVERIFY(rig.window.isNull());
    rig.time.runUntilIdle();
    // A single write means that the late request caused no second unload. The value is 0 because
    // no setting was stored and the box was left alone.
    QCOMPARE(rig.settings.writes, QStringList{kAutoCloseKey + "=0"});
}

void TestStatusWindow::escapeDoesNothing() {
    Rig rig;
    StatusWindow& window = rig.load();
    window.showAndFocusOk();
    // Sent to the focused button and then to the window itself, so neither route may close it.
    QTest::keyClick(rig.ok(), Qt::Key_Escape);
    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY(window.isLoaded());
    QVERIFY(window.isVisible());
    QVERIFY(rig.settings.writes.isEmpty());
}

void TestStatusWindow::textsArePlain() {
    Rig rig;
    StatusWindow& window = rig.load();
    // Holds a tag and an entity, so any rich-text handling would change what is shown or read
    // back.
    const QString markup = QStringLiteral("<b>x</b> &amp;");
    window.setUpperText(markup);
    window.setLowerText(markup);
    window.setServerAddressText(markup);
    QCOMPARE(window.upperText(), markup);
    QCOMPARE(window.lowerText(), markup);
    for (const char* name : {"lbl1", "lbl2", "Label1"}) {
        auto* label = rig.control<QLabel>(name);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), markup);
    }
    window.setLastSender("10.0.0.7");
    window.setLastArrival("ready");
    QCOMPARE(rig.control<QLineEdit>("txtRem")->text(), QStringLiteral("10.0.0.7"));
    QCOMPARE(rig.control<QLineEdit>("txtArr")->text(), QStringLiteral("ready"));
}

void TestStatusWindow::pictures() {
    Rig rig;
    StatusWindow& window = rig.load();
    // Fetches the pixmap anew on each call, since setPicture() changes it, and converts it because
    // images can be compared by content.
    auto image = [&](const char* name) { return rig.control<QLabel>(name)->pixmap().toImage(); };

    QCOMPARE(window.picture(), StatusWindow::Picture::Network);
    // imgStatus0 is the picture in view; imgStatus1, imgStatus2 and imgStatus3 serve as the
    // references for network, success and failure.
    QCOMPARE(image("imgStatus0"), image("imgStatus1"));
    // Without this the comparison above would also hold if the pictures were identical.
    QVERIFY(image("imgStatus0") != image("imgStatus2"));

    window.setPicture(StatusWindow::Picture::Success);
    QCOMPARE(window.picture(), StatusWindow::Picture::Success);
    QCOMPARE(image("imgStatus0"), image("imgStatus2"));

    window.setPicture(StatusWindow::Picture::Failure);
    QCOMPARE(window.picture(), StatusWindow::Picture::Failure);
    QCOMPARE(image("imgStatus0"), image("imgStatus3"));
}

void TestStatusWindow::trace() {
    Rig rig;
    StatusWindow& window = rig.load();
    // Creating the window leaves no trace; the first line comes with the first showing.
    QVERIFY(rig.trace.lines.isEmpty());

    window.showAndFocusOk();
    // Only changes are traced: a repeated show or an equal text adds nothing. hide() adds no line
    // either, but the show after it is recorded again.
    window.showAndFocusOk();  // already visible
    window.setUpperText("Connecting");
    window.setUpperText("Connecting");  // unchanged
    window.setLowerText("Dialing");
    window.setPicture(StatusWindow::Picture::Success);
    window.setPicture(StatusWindow::Picture::Failure);
    window.hide();
    window.showAndFocusOk();
    window.unload();

    QCOMPARE(rig.trace.lines,
             (QStringList{"shown", "upper: Connecting", "lower: Dialing", "picture: success",
                          "picture: failure", "shown", "closed"}));
}

KESTRO_TEST_MAIN(TestStatusWindow)
#include "test_status_window.moc"

/*
 * Runs a HangupDialog on a fake runtime and checks its fixed layout, its countdown and the ways of
 * answering it, then checks centerForm on plain widgets. Because showModal() returns only once the
 * dialog has hidden, samples and user input are queued on the fake clock before that call.
 * Afterwards the tests read the answer from ok(), the elapsed time from nowMs() and the order of
 * events from the trace. A slot whose name ends in _data supplies the rows for the slot it is
 * named after.
 */
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "ui/hangup_dialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

using namespace kestro;
using namespace kestro::testing;

namespace {

struct Rig : FakeRuntime {
    // Initialised after the FakeRuntime base, so runtime() is called on a finished object.
    Runtime& rt = runtime();
};

template <typename T>
T* control(QWidget& dialog, const char* name) {
    // The search goes by object name through all descendants and gives null if the name or the
    // type T does not match.
    return dialog.findChild<T*>(QLatin1String(name));
}

enum class Answer {
    OkClick,
    EnterAtOnce,
    KeypadEnterAtOnce,
    SpaceAtOnce,
    DenyClick,
    Escape,
    CloseBox
};

}  // namespace

// Lets an Answer travel through a QVariant, as addColumn and QFETCH require. The macro specialises
// a global template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Answer)

class TestHangupDialog : public QObject {
    Q_OBJECT
  private slots:
    void layout();
    void countdown_data();
    void countdown();
    void answers_data();
    void answers();
    void centerForm_data();
    void centerForm();
};

void TestHangupDialog::layout() {
    Rig rig;
    HangupDialog dialog(rig.rt, false);
    QVERIFY(!dialog.ok());
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.size(), QSize(227, 86));
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    // The mask is zero only when both hints are missing, so one check covers the two buttons.
    QVERIFY(
        !(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    const struct {
        const char* name;
        QRect geometry;
    } expected[] = {
        {"lblWantTo", {4, 4, 217, 13}}, {"lblDisc", {8, 24, 137, 13}},
        {"lblTime", {152, 24, 65, 13}}, {"cmdOK", {24, 52, 85, 25}},
        {"cmdDeny", {124, 52, 85, 25}},
    };
    // The lookup asks for plain QWidget so that labels and buttons can share one table; the casts
    // below add the checks that apply to one kind only.
    for (const auto& [name, geometry] : expected) {
        auto* widget = control<QWidget>(dialog, name);
        // A failed check leaves the slot and prints the control's name, so the geometry is not
        // read through a null pointer.
        QVERIFY2(widget, name);
        QCOMPARE(widget->geometry(), geometry);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // With Qt's automatic format a text that looks like markup would be rendered as rich
            // text.
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            // With both flags off, Enter is not routed to a button as the dialog's default. It
            // acts through the focused button, which answers() relies on.
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
    }
    QVERIFY(control<QLabel>(dialog, "lblWantTo")->alignment() & Qt::AlignHCenter);

    // Only the buttons take the focus, OK first.
    auto* ok = control<QPushButton>(dialog, "cmdOK");
    // focusWidget() names the child that will get the focus on activation, so this can be checked
    // while the dialog is still hidden.
    QCOMPARE(dialog.focusWidget(), ok);
    QCOMPARE(ok->nextInFocusChain(), control<QPushButton>(dialog, "cmdDeny"));
}

void TestHangupDialog::countdown_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QStringList>("captions");   // title, lblWantTo, lblDisc, cmdDeny
    QTest::addColumn<QStringList>("timeTexts");  // lblTime half a second into each second

    // Seven texts: samples at 500, 1500, 2500, 3500, 4500 and 5500 ms, and one after the dialog
    // has closed. The first tick comes at 1000 ms and still shows 5, which is why 5 appears twice.
    QTest::newRow("German") << false
                            << QStringList{"Verbindung beenden",
                                           "Anfrage zum Trennen der Verbindung...",
                                           "Verbindung wird getrennt in", "Abweisen"}
                            << QStringList{"5 Sekunden", "5 Sekunden", "4 Sekunden", "3 Sekunden",
                                           "2 Sekunden", "1 Sekunden", "0 Sekunden"};
    // The text before the first tick is the same in both languages; from the sample at 1500 ms on,
    // the tick has written the English word.
    QTest::newRow("English") << true
                             << QStringList{"Hangup", "Request for disconnect",
                                            "Connection closed in", "Deny"}
                             << QStringList{"5 Sekunden", "5 Seconds", "4 Seconds", "3 Seconds",
                                            "2 Seconds",  "1 Seconds", "0 Seconds"};
}

void TestHangupDialog::countdown() {
    QFETCH(bool, english);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, timeTexts);

    Rig rig;
    HangupDialog dialog(rig.rt, english);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    QCOMPARE((QStringList{dialog.windowTitle(), control<QLabel>(dialog, "lblWantTo")->text(),
                          control<QLabel>(dialog, "lblDisc")->text(),
                          control<QPushButton>(dialog, "cmdDeny")->text()}),
             captions);
    QCOMPARE(control<QPushButton>(dialog, "cmdOK")->text(), QStringLiteral("OK"));

    // Nobody answers: the dialog hides itself on the sixth tick and consents.
    QStringList seen;
    for (int second = 0; second < 6; ++second) {
        // Half-second offsets keep the samples clear of the ticks, so the result does not depend
        // on which of two events due at the same time runs first.
        rig.time.post(500 + 1000 * second, [&] { seen << dialog.timeText(); });
    }
    dialog.showModal();
    seen << dialog.timeText();

    QVERIFY(dialog.ok());
    QVERIFY(!dialog.isVisible());
    // Six ticks of 1000 ms each.
    QCOMPARE(rig.time.nowMs(), 6000);
    QCOMPARE(seen, timeTexts);

    // The trace gets one line per tick and none for the initial text, hence mid(1). With the
    // opening and closing lines that makes eight.
    QStringList expectedTrace{"hangup: shown"};
    for (const QString& text : timeTexts.mid(1))
        expectedTrace << "hangup: " + text;
    expectedTrace << "hangup: ok";
    QCOMPARE(rig.trace.lines, expectedTrace);

    // The countdown has stopped: the caller may take its time to read the answer.
    rig.time.advance(5000);
    QCOMPARE(dialog.timeText(), timeTexts.last());
}

void TestHangupDialog::answers_data() {
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("atMs");
    QTest::addColumn<bool>("ok");

    QTest::newRow("OK at once") << Answer::OkClick << 0 << true;
    QTest::newRow("Enter at once") << Answer::EnterAtOnce << 0 << true;
    QTest::newRow("keypad Enter at once") << Answer::KeypadEnterAtOnce << 0 << true;
    QTest::newRow("Space at once") << Answer::SpaceAtOnce << 0 << true;
    // 5500 ms falls between the fifth and the sixth tick, the last gap before the dialog would
    // consent by itself at 6000 ms.
    QTest::newRow("OK late") << Answer::OkClick << 5500 << true;
    QTest::newRow("Deny") << Answer::DenyClick << 2500 << false;
    QTest::newRow("Esc at once") << Answer::Escape << 0 << false;
    QTest::newRow("Esc late") << Answer::Escape << 5500 << false;
    QTest::newRow("close box") << Answer::CloseBox << 1500 << false;
}

void TestHangupDialog::answers() {
    QFETCH(Answer, answer);
    QFETCH(int, atMs);
    QFETCH(bool, ok);

    Rig rig;
    HangupDialog dialog(rig.rt, true);
    auto* okButton = control<QPushButton>(dialog, "cmdOK");
    // Even at 0 ms the callback runs inside showModal(), as the visibility check confirms. A check
    // that fails in here leaves only the lambda, so the countdown then runs on to its own end.
    rig.time.post(atMs, [&] {
        QVERIFY(dialog.isVisible());
        switch (answer) {
            case Answer::OkClick:
                QTest::mouseClick(okButton, Qt::LeftButton);
                break;
            case Answer::EnterAtOnce:
                // Shows that the key reaches OK through the initial focus, without a click or Tab
                // before it.
                QCOMPARE(dialog.focusWidget(), okButton);
                QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
                break;
            case Answer::KeypadEnterAtOnce:
                QCOMPARE(dialog.focusWidget(), okButton);
                QTest::keyClick(dialog.focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
                break;
            case Answer::SpaceAtOnce:
                QCOMPARE(dialog.focusWidget(), okButton);
                QTest::keyClick(dialog.focusWidget(), Qt::Key_Space);
                break;
            case Answer::DenyClick:
                QTest::mouseClick(control<QPushButton>(dialog, "cmdDeny"), Qt::LeftButton);
                break;
            case Answer::Escape:
                QTest::keyClick(dialog.focusWidget(), Qt::Key_Escape);
                break;
            case Answer::CloseBox:
                dialog.close();
                break;
        }
    });
    dialog.showModal();

    QCOMPARE(dialog.ok(), ok);
    QVERIFY(!dialog.isVisible());
    // The clock stands at the moment of the answer: Deny at 2500 ms ends the wait there and not at
    // the next tick at 3000 ms.
    QCOMPARE(rig.time.nowMs(), atMs);
    QCOMPARE(rig.trace.lines.last(),
             ok ? QStringLiteral("hangup: ok") : QStringLiteral("hangup: denied"));

    const QString shown = dialog.timeText();
    // Longer than a whole countdown, so a tick still running would change the text or turn a
    // denial into consent.
    rig.time.advance(10000);
    QCOMPARE(dialog.timeText(), shown);
    QCOMPARE(dialog.ok(), ok);
}

void TestHangupDialog::centerForm_data() {
    QTest::addColumn<QSize>("size");
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    QTest::newRow("small") << QSize(227, 86);
    // The odd excess of 301 cannot be halved evenly: x may be -150 or -151, both within the
    // one-pixel tolerance. The height of 50 leaves y positive, so the axes are tested apart.
    QTest::newRow("wider than the screen") << QSize(screen.width() + 301, 50);
    QTest::newRow("larger than the screen") << screen * 2;
}

void TestHangupDialog::centerForm() {
    QFETCH(QSize, size);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    QWidget window;
    window.setFixedSize(size);
    // The qualification is needed: inside this class the bare name would find the test slot.
    kestro::centerForm(window);
    // Centred to the pixel, and not clamped to the screen.
    const QPoint pos = window.pos();
    // Doubling avoids halves. Width 227 on a screen 800 wide leaves 573, so x = 286 gives -1 and x
    // = 287 gives 1.
    QVERIFY(qAbs(2 * pos.x() + size.width() - screen.width()) <= 1);
    QVERIFY(qAbs(2 * pos.y() + size.height() - screen.height()) <= 1);
    QCOMPARE(pos.x() < 0, size.width() > screen.width());
    QCOMPARE(pos.y() < 0, size.height() > screen.height());
}

// The .moc include below is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
KESTRO_TEST_MAIN(TestHangupDialog)
#include "test_hangup_dialog.moc"

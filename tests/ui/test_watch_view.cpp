// The watch mode's face on the offscreen platform: the state pictures, the tooltip, the menu
// built from the phonebook's names, and the notices on up and drop.
#include "core/byte_size.h"
#include "core/catalogue.h"
#include "fakes/test_main.h"
#include "ui/pictures.h"
#include "ui/watch_view.h"

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

#include <limits>

using namespace kestro;

// The data tables carry these types inside a QVariant, which needs them declared here with their
// full names, outside any namespace.
Q_DECLARE_METATYPE(kestro::Uplink)
Q_DECLARE_METATYPE(kestro::UplinkPicture)
Q_DECLARE_METATYPE(kestro::UsageShown)

namespace {

// An existing line in the given state. The state without a connection is written as a default
// Uplink{} instead.
Uplink up(quint32 code, const QString& entry) {
    return Uplink{true, code, entry};
}

// Separators are marked with "--" so that their position can be compared along with the captions.
QStringList actionTexts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
    return texts;
}

// Matches the caption exactly as stored, quotes and doubled ampersands included. Gives the first
// match, or null if there is none.
QAction* actionNamed(const QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

}  // namespace

// Where a view is built, its second argument is false, which gives the small window instead of a
// tray icon. Tooltip, menu and last notice can be read from the view all the same.
class WatchViewTest : public QObject {
    Q_OBJECT
  private slots:
    void pictureAndTextFollowTheState_data();
    void pictureAndTextFollowTheState();
    void threePicturesLookDifferent();
    void menuIsBuiltFromTheList();
    void menuIsBounded();
    void menuItemsRequestTheirActions();
    void noticesWhenTheLineComesUpAndDrops();
    void withoutTrayASmallWindowShowsTheSame();
    void sizesAreShownInBinaryUnits_data();
    void sizesAreShownInBinaryUnits();
    void usageIsShownWithTheActiveConnection_data();
    void usageIsShownWithTheActiveConnection();
    void noticesWhenALimitIsReachedOrAnIdleHangUpStarts();
};

void WatchViewTest::pictureAndTextFollowTheState_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<Uplink>("uplink");
    QTest::addColumn<UplinkPicture>("picture");
    QTest::addColumn<QString>("text");

    QTest::newRow("none") << true << Uplink{} << UplinkPicture::None << "No connection";
    QTest::newRow("dialing") << true << up(5, "Office") << UplinkPicture::Dialing
                             << "'Office' is being dialed (state 5)";
    QTest::newRow("opening the port is dialing too")
        << true << up(0, "Office") << UplinkPicture::Dialing
        << "'Office' is being dialed (state 0)";
    // 8192 is the one code in these rows that counts as connected. 8193 keeps the entry's name in
    // the text but goes back to the picture for no connection, while 0, 3 and 5 all count as
    // dialing.
    QTest::newRow("connected") << true << up(8192, "Office") << UplinkPicture::Connected
                               << "'Office' is connected";
    QTest::newRow("ended") << true << up(8193, "Office") << UplinkPicture::None
                           << "'Office' is disconnected";
    QTest::newRow("German, connected") << false << up(8192, "Büro") << UplinkPicture::Connected
                                       << QString::fromUtf8("'Büro' ist verbunden");
    QTest::newRow("German, none") << false << Uplink{} << UplinkPicture::None << "Keine Verbindung";
    // If name and code were filled in by one arg() call after another, the second call would find
    // the %1 inside the name and replace it. The name has to come through untouched.
    QTest::newRow("name with a placeholder stays as it is")
        << true << up(3, "%2 %1") << UplinkPicture::Dialing << "'%2 %1' is being dialed (state 3)";
}

void WatchViewTest::pictureAndTextFollowTheState() {
    QFETCH(bool, english);
    QFETCH(Uplink, uplink);
    QFETCH(UplinkPicture, picture);
    QFETCH(QString, text);
    const Catalogue msg = loadMessages(english);
    WatchView view(msg, false);
    view.setUplink(uplink);
    QCOMPARE(view.picture(), picture);
    QCOMPARE(view.toolTip(), text);
    // The free function has to agree with what the view reports for the same state.
    QCOMPARE(pictureFor(uplink), picture);
}

void WatchViewTest::threePicturesLookDifferent() {
    // Compared as images, because a QPixmap offers no comparison by content.
    const QImage none = pictures::uplinkNone().toImage();
    const QImage dialing = pictures::uplinkDialing().toImage();
    const QImage connected = pictures::uplinkConnected().toImage();
    QCOMPARE(none.size(), QSize(32, 32));
    QVERIFY(none != dialing);
    QVERIFY(dialing != connected);
    QVERIFY(none != connected);
    // Tray sizes are drawn from the same artwork.
    QCOMPARE(pictures::uplinkConnected(16).size(), QSize(16, 16));
}

void WatchViewTest::menuIsBuiltFromTheList() {
    const Catalogue msg = loadMessages(true);
    WatchView view(msg, false);
    // Qt menus read a single ampersand as the mark of an access key, so "R&D" has to be doubled to
    // appear as written. The angle brackets stay as they are.
    view.setEntries({"Office", "R&D", "<b>Home</b>"});
    QCOMPARE(actionTexts(view.menu()),
             (QStringList{"Connect 'Office'", "Connect 'R&&D'", "Connect '<b>Home</b>'", "--",
                          "Disconnect", "Quit"}));
    // A new list replaces the old one.
    view.setEntries({"Home"});
    QCOMPARE(actionTexts(view.menu()), (QStringList{"Connect 'Home'", "--", "Disconnect", "Quit"}));

    const Catalogue german = loadMessages(false);
    WatchView germanView(german, false);
    germanView.setEntries({"Office"});
    QCOMPARE(actionTexts(germanView.menu()),
             (QStringList{"'Office' verbinden", "--", "Trennen", "Beenden"}));
}

void WatchViewTest::menuIsBounded() {
    const Catalogue msg = loadMessages(true);
    WatchView view(msg, false);
    QStringList many;
    for (int i = 0; i < 300; ++i)
        many << QStringLiteral("E%1").arg(i);
    view.setEntries(many);
    // The three extra actions are the separator, Disconnect and Quit. Entries beyond the limit are
    // left out, but these three remain. The check needs more names than the limit, hence 300.
    QCOMPARE(view.menu()->actions().size(), WatchView::kMaxMenuEntries + 3);
}

void WatchViewTest::menuItemsRequestTheirActions() {
    const Catalogue msg = loadMessages(true);
    WatchView view(msg, false);
    view.setEntries({"Office", "Home"});
    QSignalSpy connects(&view, &WatchView::connectRequested);
    QSignalSpy disconnects(&view, &WatchView::disconnectRequested);
    QSignalSpy quits(&view, &WatchView::quitRequested);
    actionNamed(view.menu(), QStringLiteral("Connect 'Home'"))->trigger();
    QCOMPARE(connects.size(), 1);
    // The first argument of the first emission. It is the plain entry name and not the caption
    // "Connect 'Home'" that was triggered.
    QCOMPARE(connects.front().front().toString(), QStringLiteral("Home"));
    actionNamed(view.menu(), QStringLiteral("Disconnect"))->trigger();
    QCOMPARE(disconnects.size(), 1);
    actionNamed(view.menu(), QStringLiteral("Quit"))->trigger();
    QCOMPARE(quits.size(), 1);
}

void WatchViewTest::noticesWhenTheLineComesUpAndDrops() {
    const Catalogue msg = loadMessages(true);
    WatchView view(msg, false);
    // The first state is what is, not a change.
    view.setUplink(up(8192, "Office"));
    QCOMPARE(view.lastNotice(), QString());
    // An empty Uplink carries no name, so the notice has to take "Office" from the state before.
    view.setUplink(Uplink{});
    QCOMPARE(view.lastNotice(), QStringLiteral("'Office' is no longer connected"));
    // Dialing is neither coming up nor dropping, so the earlier notice stays.
    view.setUplink(up(2, "Home"));
    QCOMPARE(view.lastNotice(), QStringLiteral("'Office' is no longer connected"));
    view.setUplink(up(8192, "Home"));
    QCOMPARE(view.lastNotice(), QStringLiteral("'Home' is connected"));
    // An ended line that still has its name counts as a drop, just like the disappearance of the
    // connection above.
    view.setUplink(up(8193, "Home"));
    QCOMPARE(view.lastNotice(), QStringLiteral("'Home' is no longer connected"));
}

void WatchViewTest::withoutTrayASmallWindowShowsTheSame() {
    const Catalogue msg = loadMessages(true);
    WatchView view(msg, false);
    QVERIFY(!view.usesTray());
    QVERIFY(view.window() != nullptr);
    QVERIFY(view.window()->isVisible());
    // The entry name contains markup, so a label that rendered rich text would lose the tags the
    // check below expects.
    view.setUplink(up(8192, "<i>Office</i>"));
    auto* text = view.window()->findChild<QLabel*>(QStringLiteral("lblUplink"));
    QVERIFY(text != nullptr);
    QCOMPARE(text->textFormat(), Qt::PlainText);
    QCOMPARE(text->text(), QStringLiteral("'<i>Office</i>' is connected"));
    auto* picture = view.window()->findChild<QLabel*>(QStringLiteral("imgUplink"));
    QCOMPARE(picture->pixmap().toImage(), pictures::uplinkConnected().toImage());
    // Closing the window is Quit.
    QSignalSpy quits(&view, &WatchView::quitRequested);
    view.window()->close();
    QCOMPARE(quits.size(), 1);
}

void WatchViewTest::sizesAreShownInBinaryUnits_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    const quint64 kib = 1024;
    const quint64 mib = kib * kib;
    const quint64 gib = mib * kib;
    QTest::newRow("nothing") << true << quint64{0} << "0 B";
    QTest::newRow("below a KiB") << true << quint64{1023} << "1023 B";
    QTest::newRow("one KiB") << true << kib << "1.0 KiB";
    // Values are rounded to one decimal, so the step from 1.0 to 1.1 lies at 1.05 KiB = 1075.2
    // bytes, between this row and the next.
    QTest::newRow("rounded down") << true << quint64{1075} << "1.0 KiB";  // 1.0498
    QTest::newRow("rounded up") << true << quint64{1076} << "1.1 KiB";    // 1.0508
    // 1048575 bytes are 1023.999 KiB, which would round to 1024.0 KiB; the unit moves up instead.
    QTest::newRow("just below a MiB") << true << mib - 1 << "1.0 MiB";
    // The product 12897484.8 is cut to whole bytes by the conversion, which is too little to
    // change the rounded result.
    QTest::newRow("12.3 MiB") << true << quint64(12.3 * double(mib)) << "12.3 MiB";
    QTest::newRow("German comma") << false << quint64(12.3 * double(mib)) << "12,3 MiB";
    QTest::newRow("ten GiB") << true << 10 * gib << "10.0 GiB";
    QTest::newRow("TiB above 1023.9 GiB") << true << 2048 * gib << "2.0 TiB";
    // 2^64 - 1 bytes divided by 2^40 round to 2^24 = 16777216. TiB is the largest unit, so from
    // there on the number itself grows.
    QTest::newRow("largest count")
        << true << std::numeric_limits<quint64>::max() << "16777216.0 TiB";
}

void WatchViewTest::sizesAreShownInBinaryUnits() {
    QFETCH(bool, english);
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    // Only the decimal separator comes from the catalogue; the unit names are the same in both
    // languages.
    QCOMPARE(formatByteSize(bytes, loadMessages(english).decimalPoint), text);
}

void WatchViewTest::usageIsShownWithTheActiveConnection_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<UsageShown>("usage");
    QTest::addColumn<QString>("text");
    const quint64 mib = quint64{1024} * 1024;
    // 3723 s = 3600 + 2 * 60 + 3, shown as 1:02:03. The next two counts are added for the session:
    // 2 + 10.3 = 12.3 MiB. 1288490189 bytes are 1.2 GiB for the month, and the last value is the
    // limit of 10 GiB.
    const UsageShown limited{3723, 2 * mib, quint64(10.3 * double(mib)), 1288490189,
                             quint64{10} * 1024 * mib};
    // 100 + 412 = 512 B for the session and 1536 B = 1.5 KiB for the month. Without a limit the
    // "of ..." part is left out.
    const UsageShown unlimited{59, 100, 412, 1536, std::nullopt};
    QTest::newRow("with a limit")
        << true << limited
        << QStringLiteral(
               "'Office' is connected\nOnline 1:02:03 \u00b7 12.3 MiB this session "
               "\u00b7 1.2 GiB of 10.0 GiB this month");
    QTest::newRow("without a limit")
        << true << unlimited
        << QStringLiteral(
               "'Office' is connected\nOnline 0:00:59 \u00b7 512 B this session "
               "\u00b7 1.5 KiB this month");
    QTest::newRow("German")
        << false << limited
        << QStringLiteral(
               "'Office' ist verbunden\nOnline 1:02:03 \u00b7 12,3 MiB in dieser "
               "Sitzung \u00b7 1,2 GiB von 10,0 GiB in diesem Monat");
    // Adding 1 to the largest count would wrap to 0 in 64 bits. The text expects the sum to stay
    // at the maximum instead.
    QTest::newRow("largest counts")
        << true << UsageShown{0, std::numeric_limits<quint64>::max(), 1, 0, std::nullopt}
        << QStringLiteral(
               "'Office' is connected\nOnline 0:00:00 \u00b7 16777216.0 TiB this "
               "session \u00b7 0 B this month");
    // 93784 = 26 * 3600 + 3 * 60 + 4: hours run past 24 and are not turned into days.
    QTest::newRow("more than a day")
        << true << UsageShown{93784, 0, 0, 0, std::nullopt}
        << QStringLiteral(
               "'Office' is connected\nOnline 26:03:04 \u00b7 0 B this session "
               "\u00b7 0 B this month");
}

void WatchViewTest::usageIsShownWithTheActiveConnection() {
    QFETCH(bool, english);
    QFETCH(UsageShown, usage);
    QFETCH(QString, text);
    const Catalogue msg = loadMessages(english);
    WatchView view(msg, false);
    auto* label = view.window()->findChild<QLabel*>(QStringLiteral("lblUplink"));
    // The connection comes first, because usage is shown with the line that is active when it is
    // set.
    view.setUplink(up(8192, "Office"));
    view.setUsage(usage);
    QCOMPARE(view.toolTip(), text);
    QCOMPARE(label->text(), text);
    // A new state of the same line keeps it; no connection, or another one, ends it.
    view.setUplink(up(8193, "Office"));
    // section() from index 1 takes everything after the first line break, which is the usage line.
    // The first line has changed to the disconnected text by now.
    QVERIFY(view.toolTip().endsWith(text.section(u'\n', 1)));
    view.setUplink(up(8192, "Home"));
    // describeUplink() gives the text of the state alone, so equality shows that the usage of
    // "Office" has gone.
    QCOMPARE(view.toolTip(), describeUplink(msg, up(8192, "Home")));
    // Set again so that the next state has a usage line to remove.
    view.setUsage(usage);
    view.setUplink(Uplink{});
    QCOMPARE(view.toolTip(), msg.noUplink);
    QCOMPARE(label->text(), msg.noUplink);
}

void WatchViewTest::noticesWhenALimitIsReachedOrAnIdleHangUpStarts() {
    for (const bool english : {true, false}) {
        const Catalogue msg = loadMessages(english);
        WatchView view(msg, false);
        view.setUplink(up(8192, "<b>Office</b>"));
        view.showQuotaReached(QStringLiteral("<b>Office</b>"), 80);
        QCOMPARE(view.lastNotice(),
                 english
                     ? QStringLiteral("'<b>Office</b>' has used 80 % of its monthly volume")
                     : QStringLiteral("'<b>Office</b>' hat 80 % des Monatsvolumens verbraucht"));
        // The name looks like a placeholder, so filling in the percentage must not replace it: the
        // result keeps '%1' beside 100 %.
        view.showQuotaReached(QStringLiteral("%1"), 100);
        QCOMPARE(view.lastNotice(),
                 english ? QStringLiteral("'%1' has used 100 % of its monthly volume")
                         : QStringLiteral("'%1' hat 100 % des Monatsvolumens verbraucht"));
        // The arguments are the seconds left and the idle minutes, in that order; the notice names
        // no entry.
        view.showIdleHangUp(5, 30);
        QCOMPARE(view.lastNotice(),
                 english ? QStringLiteral("Hanging up in 5 s: idle for 30 minutes")
                         : QStringLiteral("Auflegen in 5 s: seit 30 Minuten unbenutzt"));
    }
}

KESTRO_TEST_MAIN(WatchViewTest)
#include "test_watch_view.moc"

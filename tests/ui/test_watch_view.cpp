// The watch mode's face on the offscreen platform: the state pictures, the tooltip, the menu
// built from the phonebook's names, and the notices on up and drop.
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

using namespace kestro;

Q_DECLARE_METATYPE(kestro::Uplink)
Q_DECLARE_METATYPE(kestro::UplinkPicture)

namespace {

Uplink up(quint32 code, const QString& entry) {
    return Uplink{true, code, entry};
}

QStringList actionTexts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
    return texts;
}

QAction* actionNamed(const QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

}  // namespace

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
    QTest::newRow("connected") << true << up(8192, "Office") << UplinkPicture::Connected
                               << "'Office' is connected";
    QTest::newRow("ended") << true << up(8193, "Office") << UplinkPicture::None
                           << "'Office' is disconnected";
    QTest::newRow("German, connected") << false << up(8192, "Büro") << UplinkPicture::Connected
                                       << QString::fromUtf8("'Büro' ist verbunden");
    QTest::newRow("German, none") << false << Uplink{} << UplinkPicture::None << "Keine Verbindung";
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
    QCOMPARE(pictureFor(uplink), picture);
}

void WatchViewTest::threePicturesLookDifferent() {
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
    view.setUplink(Uplink{});
    QCOMPARE(view.lastNotice(), QStringLiteral("'Office' is no longer connected"));
    view.setUplink(up(2, "Home"));
    QCOMPARE(view.lastNotice(), QStringLiteral("'Office' is no longer connected"));
    view.setUplink(up(8192, "Home"));
    QCOMPARE(view.lastNotice(), QStringLiteral("'Home' is connected"));
    view.setUplink(up(8193, "Home"));
    QCOMPARE(view.lastNotice(), QStringLiteral("'Home' is no longer connected"));
}

void WatchViewTest::withoutTrayASmallWindowShowsTheSame() {
    const Catalogue msg = loadMessages(true);
    WatchView view(msg, false);
    QVERIFY(!view.usesTray());
    QVERIFY(view.window() != nullptr);
    QVERIFY(view.window()->isVisible());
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

KESTRO_TEST_MAIN(WatchViewTest)
#include "test_watch_view.moc"

/*
 * Feeds a connect client "status:" and "message:" datagrams over a fake network and a fake clock,
 * then checks what its status window shows and when it closes by itself. A test builds a Client,
 * queues datagrams with deliver() and lets the clock run until nothing is pending. While the
 * window is loaded its labels and picture are read directly; once it has closed, the trace lines,
 * the stored setting and the recorded unload time stand in for it. The tests of numeric rests skip
 * all that and call the parsing functions directly.
 */
#include "client/status_display.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "ui/status_window.h"

#include <QObject>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

using Picture = StatusWindow::Picture;
// QTest keeps column values in QVariant, so addColumn<Picture>() and QFETCH need the type
// registered. The macro has to stand at global scope, which is why it precedes the anonymous
// namespace.
Q_DECLARE_METATYPE(Picture)

namespace {

// Serves both as the client's serverIp and as the sender of the delivered datagrams, so replies
// come from the address the client was given.
const QString kServer = QStringLiteral("192.168.0.1");

// A connect client whose window is loaded and whose endpoint receives.
struct Client {
    // The setting is stored before statusWindow() is first called here, so the window can start
    // with the wanted check box; showsStatusReplies() confirms that it did.
    explicit Client(bool autoClose) {
        fake.settings.values[QStringLiteral("Kestro/Settings/AutoClose")] =
            autoClose ? QStringLiteral("1") : QStringLiteral("0");
        program.msg = loadMessages(true);
        program.serverIp = kServer;
        program.statusWindow();
        fake.network.bound = true;
        // The lambda captures this, so a Client must stay where it was built and not be copied or
        // moved.
        program.onStatusWindowUnloaded = [this] { unloadedAt = fake.time.nowMs(); };
    }
    // Declared before program, which is built from fake.runtime() and is destroyed first.
    FakeRuntime fake;
    WiredClient program{fake.runtime()};
    // Stays -1 if the window never unloads, so a check such as "at least 500" fails then too.
    qint64 unloadedAt = -1;
};

}  // namespace

class StatusDisplayTest : public QObject {
    Q_OBJECT
  private slots:
    void messageShowsTheWindowWithItsText();
    void showsStatusReplies_data();
    void showsStatusReplies();
    void everyReplyShowsTheWindow();
    void repliesDuringTheCloseWaitAreStillShown();
    void closeAfterCodeClosesTheEndpointFirst();
    void oneAutomaticCloseAtATime_data();
    void oneAutomaticCloseAtATime();
    void numericRests_data();
    void numericRests();
};

// A row lists the texts that follow "status:" in order of arrival, and the state expected after
// the last of them.
void StatusDisplayTest::showsStatusReplies_data() {
    QTest::addColumn<QStringList>("rests");
    QTest::addColumn<bool>("autoClose");
    QTest::addColumn<QString>("lower");
    QTest::addColumn<Picture>("picture");
    QTest::addColumn<int>("closesAfterMs");  // -1: stays open

    // The typed parameters let rows use plain literals and brace lists, while the values are
    // streamed in the order and types of the columns above.
    const auto row = [](const char* name, const QStringList& rests, bool autoClose,
                        const QString& lower, Picture picture, int closesAfterMs) {
        QTest::newRow(name) << rests << autoClose << lower << picture << closesAfterMs;
    };
    // Codes.
    row("connected, auto close", {"2", "5", "8192"}, true, "Connectected!", Picture::Success, 500);
    row("connected, stays open", {"2", "5", "8192"}, false, "Connectected!", Picture::Success, -1);
    // What 8193 means depends on what came before: after 2 it is a failure and the window stays
    // open in spite of auto close, after 5 or as the first code it is a success.
    row("8193 while making connection", {"2", "8193"}, true, "Connection failed", Picture::Failure,
        -1);
    row("8193 after the password check", {"5", "8193"}, true, "Disconnected", Picture::Success,
        500);
    row("8193 first of all", {"8193"}, false, "Disconnected", Picture::Success, -1);
    row("authenticate", {"2", "5"}, false, "Checking Password...", Picture::Network, -1);
    row("25 checks the password", {"25"}, false, "Checking Password...", Picture::Network, -1);
    row("19 is only a code", {"19"}, false, "Code 19", Picture::Network, -1);
    row("33 logs on to the network", {"33"}, false, "Logon Network", Picture::Network, -1);
    row("21 is only a code", {"21"}, false, "Code 21", Picture::Network, -1);
    row("10 authentication", {"10"}, false, "Authentification...", Picture::Network, -1);
    // The label begins with a blank and is compared exactly. Auto close is on, yet a cancelled
    // dial leaves the window open.
    row("0 cancelled", {"2", "0"}, true, " canceled", Picture::Failure, -1);
    row("14 changes nothing", {"2", "14"}, false, "Making connection...", Picture::Network, -1);
    row("other code", {"3"}, false, "Code 3", Picture::Network, -1);
    // A number too big for 32 bits is still shown, digit for digit, rather than ignored or
    // wrapped.
    row("code beyond 32 bits", {"99999999999"}, false, "Code 99999999999", Picture::Network, -1);
    // Results.
    row("no such connection", {"No such connection found"}, true, "No such connection found",
        Picture::Failure, -1);
    row("connection failed", {"2", "Connection failed"}, true, "Connection failed",
        Picture::Failure, -1);
    // Result texts wait 1000 ms before the window closes, where the codes 8192 and 8193 wait 500
    // ms.
    row("disconnected", {"Disconnected"}, true, "Disconnected", Picture::Success, 1000);
    row("disconnected, stays open", {"Disconnected"}, false, "Disconnected", Picture::Success, -1);
    row("disconnect denied is a success", {"Disconnect denied"}, true, "Disconnect denied",
        Picture::Success, 1000);
    // The picture does not decide about closing: this failure closes the window, while "Connection
    // failed" keeps it open.
    row("no active connection: failure, yet closes", {"No active connection found"}, true,
        "No active connection found", Picture::Failure, 1000);
    // A rest that is neither digits nor a known result leaves the labels as they were: "..." at
    // the start, or the text of an earlier code as in the "12abc" row.
    row("result in the other language", {"Verbindung wurde getrennt"}, true, "...",
        Picture::Network, -1);
    row("empty rest", {""}, true, "...", Picture::Network, -1);
    row("digits then letters", {"2", "12abc"}, true, "Making connection...", Picture::Network, -1);
    row("signed number is no code", {"-2"}, true, "...", Picture::Network, -1);
}

void StatusDisplayTest::showsStatusReplies() {
    QFETCH(QStringList, rests);
    QFETCH(bool, autoClose);
    QFETCH(QString, lower);
    QFETCH(Picture, picture);
    QFETCH(int, closesAfterMs);

    Client client(autoClose);
    // This reference is read only in the branch where the window is still loaded.
    StatusWindow& window = client.program.statusWindow();
    QCOMPARE(window.autoCloseChecked(), autoClose);
    for (const QString& rest : rests) {
        // The window must outlive all replies but the last. Since runUntilIdle() also plays out a
        // close wait, a reply that closes the window can stand only at the end of a row.
        QVERIFY(client.program.statusWindowLoaded());
        client.fake.network.deliver(toWire(QStringLiteral("status:") + rest), kServer);
        client.fake.time.runUntilIdle();
    }
    if (closesAfterMs < 0) {
        QVERIFY(client.program.statusWindowLoaded());
        QCOMPARE(window.lowerText(), lower);
        QCOMPARE(window.picture(), picture);
        QVERIFY(window.isVisible());
        return;
    }
    QVERIFY(!client.program.statusWindowLoaded());
    // Closing may come up to 20 ms late but not early: for 500, times from 500 to 520 pass. The
    // replies carry no delay, so the wait starts at time zero.
    QCOMPARE(client.unloadedAt >= closesAfterMs && client.unloadedAt <= closesAfterMs + 20, true);
    QVERIFY(client.fake.network.closed);
    // The trace shows what the user saw last.
    const QStringList& trace = client.fake.trace.lines;
    QVERIFY(trace.contains(QStringLiteral("lower: ") + lower));
    QCOMPARE(trace.last(), QStringLiteral("closed"));
    // The value was "1" from the start, so this shows that closing did not alter it;
    // oneAutomaticCloseAtATime() checks that closing writes it.
    QCOMPARE(client.fake.settings.values.value(QStringLiteral("Kestro/Settings/AutoClose")),
             QStringLiteral("1"));
}

// Code 14 changes no label, so the window's appearance is the sole effect and "shown" the sole
// trace line.
void StatusDisplayTest::everyReplyShowsTheWindow() {
    Client client(false);
    StatusWindow& window = client.program.statusWindow();
    QVERIFY(!window.isVisible());
    client.fake.network.deliver("status:14", kServer);
    client.fake.time.runUntilIdle();
    QVERIFY(window.isVisible());
    QCOMPARE(window.lowerText(), QStringLiteral("..."));
    QCOMPARE(client.fake.trace.lines, QStringList{"shown"});
}

// A result waits 1000 ms with the endpoint still open, so the message at 400 ms is received and
// shown.
void StatusDisplayTest::repliesDuringTheCloseWaitAreStillShown() {
    Client client(true);
    client.fake.network.deliver("status:Disconnected", kServer);
    client.fake.network.deliver("message:late news", kServer, 400);
    client.fake.time.runUntilIdle();
    QVERIFY(client.fake.trace.lines.contains(QStringLiteral("upper: late news")));
    QVERIFY(!client.program.statusWindowLoaded());
}

// After a code the endpoint closes before the 500 ms wait, so the message at 200 ms is lost
// although the window is still up.
void StatusDisplayTest::closeAfterCodeClosesTheEndpointFirst() {
    Client client(true);
    client.fake.network.deliver("status:8192", kServer);
    client.fake.network.deliver("message:too late", kServer, 200);
    client.fake.time.runUntilIdle();
    QVERIFY(!client.fake.trace.lines.contains(QStringLiteral("upper: too late")));
    QVERIFY(!client.program.statusWindowLoaded());
}

void StatusDisplayTest::oneAutomaticCloseAtATime_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("later");
    QTest::addColumn<QString>("lower");
    QTest::addColumn<int>("closesAtMs");
    QTest::newRow("results during a result's wait") << "status:Disconnected"
                                                    << "status:No active connection found"
                                                    << "No active connection found" << 1000;
    // On its own 8192 would close after 500 ms; here it changes the label, but the wait begun by
    // the first result still ends at 1000.
    QTest::newRow("a code during a result's wait") << "status:Disconnect denied"
                                                   << "status:8192"
                                                   << "Connectected!" << 1000;
}

void StatusDisplayTest::oneAutomaticCloseAtATime() {
    QFETCH(QString, first);
    QFETCH(QString, later);
    QFETCH(QString, lower);
    QFETCH(int, closesAtMs);

    // The later replies arrive at 100 to 899 ms, all inside the 1000 ms wait.
    Client client(true);
    client.fake.network.deliver(toWire(first), kServer);
    // A storm of results during the wait: each changes the labels, none starts a wait of its own.
    for (int i = 0; i < 2000; ++i)
        client.fake.network.deliver(toWire(later), kServer, 100 + i % 800);
    client.fake.time.runUntilIdle();

    // The first wait alone decides: none of the later results made it longer.
    QVERIFY(client.unloadedAt >= closesAtMs && client.unloadedAt <= closesAtMs + 20);
    QCOMPARE(client.fake.trace.lines.count(QStringLiteral("closed")), 1);
    // Two thousand equal replies leave a single "lower:" line, because setting a text that is
    // already shown adds nothing to the trace.
    QCOMPARE(client.fake.trace.lines.count(QStringLiteral("lower: ") + lower), 1);
    QCOMPARE(client.fake.settings.writes, QStringList{"Kestro/Settings/AutoClose=1"});
    QCOMPARE(client.program.link.nestedDispatch().dropped(), quint64{0});
}

void StatusDisplayTest::numericRests_data() {
    QTest::addColumn<QString>("rest");
    QTest::addColumn<bool>("numeric");
    // The column is 64 bits wide so that -1 can stand beside the full range of a 32-bit code.
    QTest::addColumn<qint64>("code");  // -1: none
    QTest::newRow("zero") << "0" << true << qint64(0);
    QTest::newRow("connected") << "8192" << true << qint64(8192);
    QTest::newRow("leading zeros") << "0005" << true << qint64(5);
    QTest::newRow("largest") << "4294967295" << true << qint64(4294967295);
    // One more than the largest 32-bit value: still numeric, yet without a code. The display
    // relies on this difference to print such a rest instead of ignoring it.
    QTest::newRow("beyond 32 bits") << "4294967296" << true << qint64(-1);
    QTest::newRow("empty") << "" << false << qint64(-1);
    QTest::newRow("space") << " 5" << false << qint64(-1);
    QTest::newRow("sign") << "+5" << false << qint64(-1);
    QTest::newRow("fraction") << "5.0" << false << qint64(-1);
    // Only the digits 0 to 9 count; a test for Unicode digits would wrongly accept this one.
    QTest::newRow("Arabic-Indic digit") << QString::fromUtf8("\u0665") << false << qint64(-1);
}

void StatusDisplayTest::numericRests() {
    QFETCH(QString, rest);
    QFETCH(bool, numeric);
    QFETCH(qint64, code);
    QCOMPARE(isNumericRest(rest), numeric);
    const std::optional<quint32> parsed = stateCode(rest);
    QCOMPARE(parsed ? qint64(*parsed) : qint64(-1), code);
}

void StatusDisplayTest::messageShowsTheWindowWithItsText() {
    Client client(false);
    StatusWindow& window = client.program.statusWindow();
    // Without a colon and text the message still brings up the window, with an empty upper label.
    client.fake.network.deliver("message", kServer);
    client.fake.time.runUntilIdle(10000);
    QVERIFY(window.isVisible());
    QCOMPARE(window.upperText(), QString());

    // Of 300 characters the window shows the first 255.
    const QString longText(300, QLatin1Char('x'));
    client.fake.network.deliver(toWire(QStringLiteral("message:") + longText), kServer);
    client.fake.time.runUntilIdle(10000);
    QCOMPARE(window.upperText(), longText.left(255));
}

// The .moc include that follows is needed because a Q_OBJECT class is defined in a source file;
// without it the generated definitions would be missing.
KESTRO_TEST_MAIN(StatusDisplayTest)
#include "test_status_display.moc"

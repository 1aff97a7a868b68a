// The server's operations driven as a second front would drive them: by calls and observer
// reports, with no datagram anywhere.
#include "backends/connection_backend.h"
#include "fakes/server_fixture.h"
#include "fakes/test_main.h"

#include <QObject>
#include <QStringList>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

namespace {

// Each dial in these tests comes from this one address, so the dials of one fixture add up against
// the same per-address limit. The row with a limit of one dial relies on that.
const QString kRequester = QStringLiteral("127.0.0.7");

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// reason added later. A value outside the list gives an empty name, which shows up as a mismatch
// in the compared report line.
QString reasonName(Refusal::Reason reason) {
    switch (reason) {
        case Refusal::Reason::AlreadyActive:
            return QStringLiteral("AlreadyActive");
        case Refusal::Reason::NoSuchEntry:
            return QStringLiteral("NoSuchEntry");
        case Refusal::Reason::VolumeUsedUp:
            return QStringLiteral("VolumeUsedUp");
        case Refusal::Reason::DialLimitPerAddress:
            return QStringLiteral("DialLimitPerAddress");
        case Refusal::Reason::DialLimitTotal:
            return QStringLiteral("DialLimitTotal");
        case Refusal::Reason::Backoff:
            return QStringLiteral("Backoff");
    }
    return {};
}

// Built like reasonName: no default case, and an empty name for a value outside the list.
QString resultName(HangUpResult result) {
    switch (result) {
        case HangUpResult::Disconnected:
            return QStringLiteral("Disconnected");
        case HangUpResult::LineBusy:
            return QStringLiteral("LineBusy");
        case HangUpResult::UserRefused:
            return QStringLiteral("UserRefused");
        case HangUpResult::NoActiveConnection:
            return QStringLiteral("NoActiveConnection");
        case HangUpResult::AnotherInProgress:
            return QStringLiteral("AnotherInProgress");
    }
    return {};
}

// Every report of an operation as one line, in order.
class RecordingObserver : public OperationObserver {
  public:
    void connecting(const QString& entry) override { reports << "connecting " + entry; }
    // Keeps the whole refusal as well as its line, since the line carries only reason and entry.
    // The tests read failuresInARow and waitMs from the kept copy.
    void refused(const Refusal& refusal) override {
        last = refusal;
        reports << "refused " + reasonName(refusal.reason) + ' ' + refusal.entry;
    }
    void dialState(quint32 state) override { reports << "state " + QString::number(state); }
    void connectEnded(ConnectResult result) override {
        reports << (result == ConnectResult::Connected ? QStringLiteral("connected")
                                                       : QStringLiteral("failed"));
    }
    void askingUser(int countdownSeconds) override {
        reports << "asking " + QString::number(countdownSeconds);
    }
    void userAnswered(bool hangUp) override {
        reports << (hangUp ? QStringLiteral("user agrees") : QStringLiteral("user refuses"));
    }
    void disconnectEnded(HangUpResult result) override {
        reports << "disconnect " + resultName(result);
    }

    QStringList reports;
    // Tells something only after a refused report. Each row of refusalsComeAsValues ends in a
    // refusal, so that test may read it without asking first.
    Refusal last;
};

// What a second front's watch page would show: the uplink at each change it hears of.
class RecordingListener : public ServerListener {
  public:
    // The server is handed a reference to this object, so the object must stay in place while
    // subscribed, and copying is deleted: a copy would unsubscribe without having subscribed.
    // Declare the listener after the fixture. It is then destroyed first and unsubscribes while
    // the server still exists.
    explicit RecordingListener(UplinkServer& server) : server_(server) { server_.subscribe(*this); }
    ~RecordingListener() override { server_.unsubscribe(*this); }
    RecordingListener(const RecordingListener&) = delete;
    RecordingListener& operator=(const RecordingListener&) = delete;

    // The call carries no state and promises no change, so the state is read back from the server
    // and added only when its text differs from the last one. Two calls during state 8192 of Home
    // leave a single "8192 Home"; no uplink at all reads "none".
    void uplinkMayHaveChanged() override {
        const std::optional<UplinkState> uplink = server_.uplink();
        const QString now =
            uplink ? QString::number(uplink->state) + ' ' + uplink->entry : QStringLiteral("none");
        if (seen.isEmpty() || seen.back() != now)
            seen << now;
    }

    QStringList seen;

  private:
    UplinkServer& server_;
};

}  // namespace

// Qt Test runs a slot named with _data before the slot it belongs to, then runs that slot once for
// each row. Renaming one of a pair means renaming the other.
class UplinkServerTest : public QObject {
    Q_OBJECT
  private slots:
    void connectReportsEachStateThenTheResult();
    void refusalsComeAsValues_data();
    void refusalsComeAsValues();
    void disconnectAsksTheUserAndReports();
    void listAndWatchWithoutAFront();
    void cancelledDialLeavesNoLineUp_data();
    void cancelledDialLeavesNoLineUp();
};

// The reports are complete as soon as connect returns, so the test needs no waiting of its own.
// The list is compared whole: a state left out, added or moved fails, and so does a result that
// comes before the last state.
void UplinkServerTest::connectReportsEachStateThenTheResult() {
    ServerFixture fixture;
    RecordingObserver observer;
    fixture.server.connect(QStringLiteral("Office"), kRequester, observer);
    QCOMPARE(observer.reports,
             (QStringList{"connecting Office", "state 2", "state 1", "state 2", "state 3",
                          "state 5", "state 14", "state 8192", "connected"}));
    // By the time connect returns, the dial must no longer be listed as under way, though it still
    // counts as one started.
    QVERIFY(!fixture.server.entryBeingDialed());
    QCOMPARE(fixture.server.dialsStarted(), quint64{1});
}

void UplinkServerTest::refusalsComeAsValues_data() {
    QTest::addColumn<QByteArray>("phonebook");
    // An empty name means that nothing is dialed before.
    QTest::addColumn<QString>("first");  // dialed before, with the line hung up after it
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("lineStaysUp");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<int>("failuresInARow");
    QTest::addColumn<int>("dialsPerAddress");
    // Office connects with no more than its name, while Dead carries a script after the tab and
    // its dial fails. The backoff row needs that failure.
    const QByteArray office("Office\nDead\tnone\n");
    // The first line stays up, so the second dial is refused before any "connecting" report. An
    // unknown entry, in the next row, is refused only after that report.
    QTest::newRow("already active")
        << office << "Office"
        << "Office" << true << QStringList{"refused AlreadyActive Office"} << 0 << 20;
    QTest::newRow("no such entry")
        << office << ""
        << "Nowhere" << false << QStringList{"connecting Nowhere", "refused NoSuchEntry Nowhere"}
        << 0 << 20;
    // The limit of 1 is spent by the first dial. Its line is hung up so that the refusal can't be
    // AlreadyActive instead.
    QTest::newRow("dial limit of the address")
        << office << "Office"
        << "Office" << false << QStringList{"refused DialLimitPerAddress Office"} << 0 << 1;
    // One failed dial is enough to hold back the next one. The limit of 20 keeps the address limit
    // out of the way.
    QTest::newRow("backoff after a failure")
        << office << "Dead"
        << "Dead" << false << QStringList{"refused Backoff Dead"} << 1 << 20;
}

void UplinkServerTest::refusalsComeAsValues() {
    QFETCH(QByteArray, phonebook);
    QFETCH(QString, first);
    QFETCH(QString, entry);
    QFETCH(bool, lineStaysUp);
    QFETCH(QStringList, reports);
    QFETCH(int, failuresInARow);
    QFETCH(int, dialsPerAddress);
    ServerFixture fixture(phonebook);
    // Set before the earlier dial, so that this dial is counted under the row's limit too.
    fixture.server.dialLimiter.setSettings({true, dialsPerAddress, 60, 3600000});
    if (!first.isEmpty()) {
        RecordingObserver before;
        fixture.server.connect(first, kRequester, before);
        if (!lineStaysUp) {
            // Hangs up in the simulation and not through the server's disconnect, so no user is
            // asked and no disconnect is reported.
            for (const auto& connection : fixture.fake.simulation().activeConnections())
                fixture.fake.simulation().hangUp(connection.handle);
        }
    }
    RecordingObserver observer;
    fixture.server.connect(entry, kRequester, observer);
    QCOMPARE(observer.reports, reports);
    QCOMPARE(observer.last.failuresInARow, failuresInARow);
    // These two refusals pass with time, so they must tell the requester how long to wait. The
    // other reasons are not checked for a wait.
    if (observer.last.reason == Refusal::Reason::DialLimitPerAddress ||
        observer.last.reason == Refusal::Reason::Backoff) {
        QVERIFY(observer.last.waitMs > 0);
    }
}

void UplinkServerTest::disconnectAsksTheUserAndReports() {
    ServerFixture fixture;
    RecordingObserver nothingUp;
    // With no line up the user is not asked: the result is the only report.
    fixture.server.disconnect(nothingUp);
    QCOMPARE(nothingUp.reports, QStringList{"disconnect NoActiveConnection"});

    RecordingObserver dial;
    fixture.server.connect(QStringLiteral("Office"), kRequester, dial);
    RecordingObserver observer;
    // Nobody answers the dialog: its countdown ends in consent.
    fixture.server.disconnect(observer);
    // The 5 is the countdown in seconds that the observer is told. Consent is reported before the
    // line goes down, and disconnect returns only after the final result.
    QCOMPARE(observer.reports, (QStringList{"asking 5", "user agrees", "disconnect Disconnected"}));
    QVERIFY(fixture.fake.simulation().activeConnections().isEmpty());
    QVERIFY(!fixture.server.disconnectInProgress());
}

void UplinkServerTest::listAndWatchWithoutAFront() {
    ServerFixture fixture(QByteArray("Office\nHome\nDead\tnone\n"));
    // Names come in phonebook order, and the script after Dead's tab is not part of the name.
    QCOMPARE(fixture.server.entries(), (QStringList{"Office", "Home", "Dead"}));
    QVERIFY(!fixture.server.uplink());

    // Subscribing records nothing by itself, so the first text seen below comes from the dial.
    RecordingListener listener(fixture.server);
    RecordingObserver dial;
    fixture.server.connect(QStringLiteral("Home"), kRequester, dial);
    // Listed from the dial's first step on, then each change the service announced.
    QCOMPARE(listener.seen.front(), QStringLiteral("0 Home"));
    QCOMPARE(listener.seen.back(), QStringLiteral("8192 Home"));
    RecordingObserver hangUp;
    fixture.server.disconnect(hangUp);
    QCOMPARE(listener.seen.back(), QStringLiteral("none"));
    QVERIFY(!fixture.server.usage());  // no usage record in this fixture
}

void UplinkServerTest::cancelledDialLeavesNoLineUp_data() {
    QTest::addColumn<QByteArray>("phonebook");
    QTest::addColumn<bool>("dialAgain");  // the entry is dialed again right after the cancel
    // Counted from the start of the first dial, not from the cancel.
    QTest::addColumn<qint64>("lookAtMs");
    QTest::addColumn<bool>("lineUp");
    // The dialer launched before the hang-up brings the line up later, within the minute.
    QTest::newRow("line up after the cancel")
        << QByteArray("Late\t8192@1800\n") << false << qint64{1800} << false;
    // The look at 900 ms finds the entry in state 2, before its line would be up at 1800. The
    // attempt has to be gone by then, and the later look covers the 1800 step.
    QTest::newRow("listed and connecting after the cancel")
        << QByteArray("Late\t2@900,8192@1800\n") << false << qint64{900} << false;
    // Beyond the dial's minute the line is nobody's dial any more.
    QTest::newRow("line up after the minute")
        << QByteArray("Late\t8192@70000\n") << false << qint64{70000} << true;
    // A new dial of the entry takes the line as its own.
    QTest::newRow("dialed again") << QByteArray("Late\t8192@1800\n") << true << qint64{1800}
                                  << true;
}

void UplinkServerTest::cancelledDialLeavesNoLineUp() {
    QFETCH(QByteArray, phonebook);
    QFETCH(bool, dialAgain);
    QFETCH(qint64, lookAtMs);
    QFETCH(bool, lineUp);
    ServerFixture fixture(phonebook);
    RecordingListener listener(fixture.server);
    RecordingObserver dial;
    RecordingObserver hangUp;
    FakeTimeService& time = fixture.fake.time;
    const qint64 startMs = time.nowMs();
    // Must be posted before connect, which doesn't return until the dial is over: the disconnect
    // runs at 50 ms, from inside that wait. The lambda refers to locals that live until the end of
    // the test.
    time.post(50, [&] { fixture.server.disconnect(hangUp); });
    fixture.server.connect(QStringLiteral("Late"), kRequester, dial);
    QCOMPARE(dial.reports.back(), QStringLiteral("failed"));
    // Cancelling a dial asks nobody, unlike hanging up a line that is up.
    QCOMPARE(hangUp.reports, QStringList{"disconnect Disconnected"});
    // Shows that the cancel ended the dial, since the earliest step in the table comes at 900 ms
    // and the line-up steps at 1800 or later.
    QVERIFY(time.nowMs() - startMs < 1000);
    RecordingObserver again;
    if (dialAgain)
        fixture.server.connect(QStringLiteral("Late"), kRequester, again);

    // Goes on to the row's moment: with the clock 50 ms after the start, a look at 1800 advances
    // it by 1750. A second dial may already have carried the clock past that moment, and then the
    // advance is 0, not negative.
    time.advance(std::max<qint64>(0, startMs + lookAtMs - time.nowMs()));
    QCOMPARE(!fixture.fake.simulation().activeConnections().isEmpty(), lineUp);
    if (!lineUp)
        QCOMPARE(listener.seen.back(), QStringLiteral("none"));
    // Ten seconds more must change nothing: a line that was taken down stays down, and one that
    // may stay isn't hung up late.
    time.advance(10000);
    QCOMPARE(!fixture.fake.simulation().activeConnections().isEmpty(), lineUp);
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it.
KESTRO_TEST_MAIN(UplinkServerTest)
#include "test_uplink_server.moc"

/*
 * Runs the real time service against the host's clock and Qt's event loop, then the real settings
 * store against a file in the private directory that KESTRO_TEST_MAIN sets up. Time checks use
 * exact lower limits where a wait must last, and otherwise a very generous upper one, so that a
 * busy machine does not fail them. The settings tests share one file, so values written by one are
 * still there in the next.
 */
#include "core/wait.h"
#include "fakes/test_main.h"
#include "platform/real_settings_store.h"
#include "platform/real_time_service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

using namespace kestro;

namespace {

// A bound for waits that must end, far above anything a working wait takes.
constexpr qint64 kGenerousMs = 5000;

// CPU time (user and system) this process has used so far, in milliseconds.
qint64 processCpuMs() {
    // Counts the process and not the wall clock, so time spent blocked adds nothing. Each of the
    // two parts is cut to whole milliseconds.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return qint64(t.tv_sec) * 1000 + t.tv_usec / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

QString settingsFilePath() {
    // Reads the variable at each call, because the test's main function sets it only at run time.
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Kestro/Kestro.conf");
}

}  // namespace

class HostTimeTest : public QObject {
    Q_OBJECT
  private slots:
    void waitLastsItsTimeAndHandlesEvents();
    void waitDoesNotSpin();
    void pumpInsideAHandlerHandlesEventsPostedBefore();
    void waitForEventsEndsWithTheFirstEvent();
    void waitForEventsEndsAtItsLimit();
    void sleepHandlesNoEvents();
    void timerTicksWhileItsHandleLives();

    void settingReadsBackWhatWasWritten();
    void absentSettingGivesTheDefault();
    void settingIsStoredAsText();
};

void HostTimeTest::waitLastsItsTimeAndHandlesEvents() {
    RealTimeService time;
    bool timerHandled = false;
    bool postedHandled = false;
    // One event is due in the middle of the wait and one at once; waitMs() must handle both and
    // still last its full time.
    QTimer::singleShot(50, this, [&] { timerHandled = true; });
    QMetaObject::invokeMethod(
        this, [&] { postedHandled = true; }, Qt::QueuedConnection);

    QElapsedTimer wall;
    wall.start();
    waitMs(time, 200);
    const qint64 elapsed = wall.elapsed();

    QVERIFY2(elapsed >= 200, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < kGenerousMs, qPrintable(QString::number(elapsed)));
    QVERIFY(timerHandled);
    QVERIFY(postedHandled);
}

void HostTimeTest::waitDoesNotSpin() {
    // Not a speed check: a wait that polls instead of blocking burns CPU for its whole length.
    RealTimeService time;
    // Clears events left from the start-up, so that their CPU time is not charged to the wait.
    time.pumpEvents();
    QElapsedTimer wall;
    wall.start();
    const qint64 cpuBefore = processCpuMs();
    waitMs(time, 1000);
    const qint64 cpuUsed = processCpuMs() - cpuBefore;
    const qint64 wallUsed = wall.elapsed();
    // The limit is 30 percent in whole numbers: for a wait of 1000 ms, the CPU time must stay
    // below 300 ms.
    QVERIFY2(cpuUsed * 10 < wallUsed * 3,
             qPrintable(QStringLiteral("CPU %1 ms in %2 ms").arg(cpuUsed).arg(wallUsed)));
}

void HostTimeTest::pumpInsideAHandlerHandlesEventsPostedBefore() {
    // A handler that pumps must see the events queued behind its own, as a datagram handler
    // that waits must see the next datagram.
    RealTimeService time;
    QStringList trace;
    QMetaObject::invokeMethod(
        this,
        [&] {
            trace << "first begins";
            time.pumpEvents();
            trace << "first ends";
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this, [&] { trace << "second"; }, Qt::QueuedConnection);

    // Both calls are queued before the loop runs. If the nested pump skipped the second, the trace
    // would read "first begins", "first ends", "second".
    QTRY_COMPARE_WITH_TIMEOUT(trace.size(), 3, kGenerousMs);
    QCOMPARE(trace, (QStringList{"first begins", "second", "first ends"}));
}

void HostTimeTest::waitForEventsEndsWithTheFirstEvent() {
    RealTimeService time;
    // An event already queued would end the wait below before the timer fires.
    time.pumpEvents();
    bool fired = false;
    QTimer::singleShot(100, this, [&] { fired = true; });
    QElapsedTimer wall;
    wall.start();
    // The limit is far above kGenerousMs, so a return within that bound shows that the event ended
    // the wait.
    time.waitForEvents(60000);
    QVERIFY(fired);
    QVERIFY2(wall.elapsed() < kGenerousMs, qPrintable(QString::number(wall.elapsed())));
}

void HostTimeTest::waitForEventsEndsAtItsLimit() {
    RealTimeService time;
    time.pumpEvents();
    QElapsedTimer wall;
    wall.start();
    time.waitForEvents(300);
    // No lower limit is checked, since any stray event may end this wait early.
    QVERIFY2(wall.elapsed() < kGenerousMs, qPrintable(QString::number(wall.elapsed())));
}

void HostTimeTest::sleepHandlesNoEvents() {
    RealTimeService time;
    bool handled = false;
    QMetaObject::invokeMethod(
        this, [&] { handled = true; }, Qt::QueuedConnection);
    // Both a posted event and a timer are due during the sleep, so a sleep that ran the event loop
    // would set the flag.
    QTimer::singleShot(0, this, [&] { handled = true; });
    time.sleepMs(50);
    QVERIFY(!handled);
    // The events were only held back, not lost: the loop delivers them afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(handled, kGenerousMs);
}

void HostTimeTest::timerTicksWhileItsHandleLives() {
    RealTimeService time;
    int ticks = 0;
    auto timer = time.startTimer(20, [&] { ++ticks; });
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, kGenerousMs);

    // Destroying the handle is what stops the timer.
    timer.reset();
    const int ticksAtStop = ticks;
    // A timer of the same interval started after the stop ticks a few times: the stopped one
    // would have ticked meanwhile.
    int laterTicks = 0;
    auto later = time.startTimer(20, [&] { ++laterTicks; });
    QTRY_VERIFY_WITH_TIMEOUT(laterTicks >= 3, kGenerousMs);
    QCOMPARE(ticks, ticksAtStop);
}

void HostTimeTest::settingReadsBackWhatWasWritten() {
    RealSettingsStore store;
    store.write("Kestro", "Settings", "AutoClose", "1");
    // A fresh store object reads the value, and the default is the opposite of what was written,
    // so falling back to it would fail the check.
    QCOMPARE(RealSettingsStore().read("Kestro", "Settings", "AutoClose", "0"), QStringLiteral("1"));
    store.write("Kestro", "Settings", "AutoClose", "0");
    QCOMPARE(RealSettingsStore().read("Kestro", "Settings", "AutoClose", "1"), QStringLiteral("0"));
}

void HostTimeTest::absentSettingGivesTheDefault() {
    RealSettingsStore store;
    QCOMPARE(store.read("Kestro", "Settings", "NeverWritten", "default"),
             QStringLiteral("default"));
    // The same key under another section must not be found, although the test before wrote it
    // under "Settings".
    QCOMPARE(store.read("Kestro", "Elsewhere", "AutoClose", "x"), QStringLiteral("x"));
    QCOMPARE(store.read("Kestro", "Settings", "NeverWritten", QString()), QString());
}

void HostTimeTest::settingIsStoredAsText() {
    RealSettingsStore().write("Kestro", "Settings", "AutoClose", "1");
    QFile file(settingsFilePath());
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QList<QByteArray> lines = file.readAll().split('\n');
    const qsizetype group = lines.indexOf("[Settings]");
    QVERIFY(group >= 0);
    // The search starts at the group's header, so the key must stand below it; a missing key gives
    // -1 and fails too. The value must be plain, without quotes.
    QVERIFY(lines.indexOf("AutoClose=1", group) > group);
}

KESTRO_TEST_MAIN(HostTimeTest)
#include "test_host_time.moc"

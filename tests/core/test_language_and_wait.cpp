/*
 * Checks how a locale name becomes a language id and a choice of message language, and how long
 * the waiting functions wait. The waits run on a simulated clock that moves only as the test
 * drives it, so seconds pass at once and times can be compared closely. That clock keeps elapsed
 * time and wall-clock time apart, and the waits have to follow the elapsed one. Every wait test
 * makes its own clock, which starts at 0.
 */
#include "core/catalogue.h"
#include "core/wait.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"
#include "platform/real_system_info.h"

#include <QDateTime>
#include <QObject>
#include <QTest>

using namespace kestro;
using kestro::testing::FakeTimeService;

class LanguageAndWaitTest : public QObject {
    Q_OBJECT
  private slots:
    void localeMapsToLanguageId_data();
    void localeMapsToLanguageId();
    void messagesLocaleFollowsPrecedence();

    void waitEndsAfterItsTime();
    void waitHandlesEventsAsTheyCome();
    void waitLastsItsTimeWhateverTheWallClock_data();
    void waitLastsItsTimeWhateverTheWallClock();
    void waitUntilStopsWhenDone();
};

void LanguageAndWaitTest::localeMapsToLanguageId_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("languageId");
    QTest::addColumn<bool>("english");
    QTest::newRow("German (Germany)") << "de_DE.UTF-8" << 1031 << false;
    QTest::newRow("Upper Sorbian") << "hsb_DE.UTF-8" << 1070 << false;
    QTest::newRow("German (Switzerland)") << "de_CH.UTF-8" << 2055 << false;
    QTest::newRow("German (Austria), modifier") << "de_AT.UTF-8@euro" << 3079 << false;
    // The last column can't be told from the language alone. de_LU and de_LI are German yet count
    // as English for the messages, while Upper Sorbian counts as German.
    QTest::newRow("German (Luxembourg)") << "de_LU.UTF-8" << 4103 << true;
    QTest::newRow("German (Liechtenstein)") << "de_LI" << 5127 << true;
    QTest::newRow("German without territory") << "de" << 1031 << false;
    // A known language with an unlisted territory gets the same id as an unknown language, 127,
    // and not the plain German 1031.
    QTest::newRow("German, unlisted territory") << "de_IT.UTF-8" << 127 << true;
    QTest::newRow("English (US)") << "en_US.UTF-8" << 1033 << true;
    QTest::newRow("English (UK)") << "en_GB.UTF-8" << 2057 << true;
    QTest::newRow("C") << "C" << 1033 << true;
    QTest::newRow("C.UTF-8") << "C.UTF-8" << 1033 << true;
    QTest::newRow("unset") << "" << 1033 << true;
    QTest::newRow("unknown language") << "xx_YY" << 127 << true;
}

void LanguageAndWaitTest::localeMapsToLanguageId() {
    QFETCH(QString, locale);
    QFETCH(int, languageId);
    QFETCH(bool, english);
    QCOMPARE(int(languageIdForLocale(locale)), languageId);
    QCOMPARE(isEnglishLanguage(languageIdForLocale(locale)), english);
}

// The variables are set from the weakest to the strongest, so each new value has to override the
// one before: LANG, then LC_MESSAGES, then LC_ALL. The two emptied at the start must count as
// unset, or LANG would never be reached.
void LanguageAndWaitTest::messagesLocaleFollowsPrecedence() {
    qputenv("LC_ALL", "");
    qputenv("LC_MESSAGES", "");
    qputenv("LANG", "de_DE.UTF-8");
    QCOMPARE(messagesLocaleFromEnvironment(), QStringLiteral("de_DE.UTF-8"));
    qputenv("LC_MESSAGES", "en_GB.UTF-8");
    QCOMPARE(messagesLocaleFromEnvironment(), QStringLiteral("en_GB.UTF-8"));
    qputenv("LC_ALL", "de_AT.UTF-8");
    QCOMPARE(messagesLocaleFromEnvironment(), QStringLiteral("de_AT.UTF-8"));
}

void LanguageAndWaitTest::waitEndsAfterItsTime() {
    FakeTimeService time;
    waitMs(time, 500);
    QVERIFY(time.nowMs() >= 500);
    QVERIFY(time.nowMs() <= 510);
    // With nothing to handle it blocks instead of spinning: a handful of waits, not thousands.
    QVERIFY2(time.waitCount <= 3, qPrintable(QString::number(time.waitCount)));
}

void LanguageAndWaitTest::waitHandlesEventsAsTheyCome() {
    FakeTimeService time;
    QList<qint64> handledAt;
    // 100 and 250 fall inside the 500 ms wait and have to run at their own times, not together at
    // its end. 900 stays queued until the later advance carries the clock past it.
    for (int at : {100, 250, 900})
        time.post(at, [&] { handledAt << time.nowMs(); });
    waitMs(time, 500);
    QCOMPARE(handledAt, (QList<qint64>{100, 250}));
    time.advance(1000);
    QCOMPARE(handledAt.size(), 3);
}

void LanguageAndWaitTest::waitLastsItsTimeWhateverTheWallClock_data() {
    QTest::addColumn<QTime>("localStart");  // the wall clock when the wait begins
    QTest::addColumn<int>("waitMsValue");
    QTest::addColumn<qint64>("stepMs");  // the wall clock is set by this much 300 ms in; 0: not
    const qint64 hour = qint64{3600} * 1000;
    QTest::newRow("ordinary") << QTime(12, 0) << 1000 << qint64{0};
    // The wait ends at 00:00:01.700 the next day, so a time of day read at its end is smaller than
    // at its start.
    QTest::newRow("crosses midnight") << QTime(23, 59, 59, 700) << 2000 << qint64{0};
    QTest::newRow("begins right after midnight") << QTime(0, 0, 0, 500) << 1000 << qint64{0};
    QTest::newRow("begins at 00:00:01.990") << QTime(0, 0, 1, 990) << 2000 << qint64{0};
    QTest::newRow("clock set back an hour") << QTime(12, 0) << 1000 << -hour;
    // At 300 ms the clock shows 00:00:05.300 and goes back ten seconds, to 23:59:55.300 of the day
    // before.
    QTest::newRow("clock set back before midnight") << QTime(0, 0, 5) << 1000 << qint64{-10000};
    QTest::newRow("clock set forward a day") << QTime(12, 0) << 1000 << 24 * hour;
}

void LanguageAndWaitTest::waitLastsItsTimeWhateverTheWallClock() {
    QFETCH(QTime, localStart);
    QFETCH(int, waitMsValue);
    QFETCH(qint64, stepMs);
    FakeTimeService time;
    time.setUtcMs(QDateTime(QDate(2026, 12, 14), localStart).toMSecsSinceEpoch());
    // Even the shortest wait here lasts 1000 ms, so the step at 300 falls inside it. Measured by
    // the wall clock, a step forward would end the wait at 300, and a step back by an hour would
    // stretch it to 3601000 ms.
    if (stepMs != 0)
        time.post(300, [&time, stepMs] { time.setUtcMs(time.utcMs() + stepMs); });
    waitMs(time, waitMsValue);
    QVERIFY2(time.nowMs() >= waitMsValue, qPrintable(QString::number(time.nowMs())));
    QVERIFY2(time.nowMs() <= waitMsValue + 10, qPrintable(QString::number(time.nowMs())));
}

void LanguageAndWaitTest::waitUntilStopsWhenDone() {
    FakeTimeService time;
    bool ready = false;
    time.post(300, [&] { ready = true; });
    // The condition becomes true at 300 and the wait has to end at that very moment, not at the
    // next turn of some polling interval.
    QVERIFY(waitUntil(time, 2000, [&] { return ready; }));
    QCOMPARE(time.nowMs(), 300);
    FakeTimeService quiet;
    // A condition that is never met returns false, and only after the full time.
    QVERIFY(!waitUntil(quiet, 2000, [] { return false; }));
    QVERIFY(quiet.nowMs() >= 2000);
}

KESTRO_TEST_MAIN(LanguageAndWaitTest)
#include "test_language_and_wait.moc"

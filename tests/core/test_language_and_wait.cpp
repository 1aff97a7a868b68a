#include "core/catalogue.h"
#include "core/wait.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"
#include "platform/real_system_info.h"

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
    void waitEndsAtMidnight_data();
    void waitEndsAtMidnight();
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
    QTest::newRow("German (Luxembourg)") << "de_LU.UTF-8" << 4103 << true;
    QTest::newRow("German (Liechtenstein)") << "de_LI" << 5127 << true;
    QTest::newRow("German without territory") << "de" << 1031 << false;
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
    for (int at : {100, 250, 900})
        time.post(at, [&] { handledAt << time.nowMs(); });
    waitMs(time, 500);
    QCOMPARE(handledAt, (QList<qint64>{100, 250}));
    time.advance(1000);
    QCOMPARE(handledAt.size(), 3);
}

void LanguageAndWaitTest::waitEndsAtMidnight_data() {
    QTest::addColumn<double>("clockAtStart");
    QTest::addColumn<int>("waitMsValue");
    QTest::addColumn<int>("maxElapsedMs");
    QTest::addColumn<int>("minPumps");
    // Started right after midnight: one pass of events, then it ends.
    QTest::newRow("begins after midnight") << 0.5 << 1000 << 0 << 1;
    QTest::newRow("begins at 1.99 s") << 1.99 << 2000 << 0 << 1;
    // Reaching past midnight: ends when the clock restarts.
    QTest::newRow("crosses midnight") << 86399.7 << 2000 << 400 << 1;
    QTest::newRow("ordinary") << 43200.0 << 1000 << 1010 << 1;
}

void LanguageAndWaitTest::waitEndsAtMidnight() {
    QFETCH(double, clockAtStart);
    QFETCH(int, waitMsValue);
    QFETCH(int, maxElapsedMs);
    QFETCH(int, minPumps);
    FakeTimeService time(clockAtStart);
    waitMs(time, waitMsValue);
    QVERIFY2(time.nowMs() <= maxElapsedMs, qPrintable(QString::number(time.nowMs())));
    QVERIFY(time.pumpCount >= minPumps);
}

void LanguageAndWaitTest::waitUntilStopsWhenDone() {
    FakeTimeService time;
    bool ready = false;
    time.post(300, [&] { ready = true; });
    QVERIFY(waitUntil(time, 2000, [&] { return ready; }));
    QCOMPARE(time.nowMs(), 300);
    FakeTimeService quiet;
    QVERIFY(!waitUntil(quiet, 2000, [] { return false; }));
    QVERIFY(quiet.nowMs() >= 2000);
}

KESTRO_TEST_MAIN(LanguageAndWaitTest)
#include "test_language_and_wait.moc"

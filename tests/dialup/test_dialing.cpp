/*
 * Checks how the platform is named from a version query and how an entry name becomes a command
 * line and window style, with fakes that record each query and launch. Platform 2 from a
 * successful query selects rasphone with normal focus; the other tested ids and a failed query
 * fall back to rundll32 with minimized focus. The platform is asked anew for every dial, so a
 * changed answer takes effect at once.
 */
#include "dialup/dialing.h"
#include "fakes/fake_dialup.h"
#include "fakes/fake_services.h"
#include "fakes/test_main.h"

using namespace kestro;
using kestro::testing::FakeLauncher;
using kestro::testing::FakeVersionQuery;

class DialingTest : public QObject {
    Q_OBJECT

  private slots:
    void getPlatform_data() {
        QTest::addColumn<quint32>("platformId");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("expected");
        QTest::newRow("id 0") << 0u << false << "";
        QTest::newRow("id 1") << 1u << false << "WIN32";
        QTest::newRow("id 2") << 2u << false << "WINNT";
        QTest::newRow("id 3") << 3u << false << "";
        // 258 is 0x102: the whole number has to be compared, since a check of the low byte alone
        // would answer WINNT.
        QTest::newRow("id 258 (low byte 2)") << 258u << false << "";
        // The id would give WINNT, so the empty result shows that an id from a failed query is
        // ignored.
        QTest::newRow("query fails") << 2u << true << "";
    }
    void getPlatform() {
        QFETCH(quint32, platformId);
        QFETCH(bool, fails);
        QFETCH(QString, expected);
        FakeVersionQuery version;
        version.platformId = platformId;
        version.fail = fails;
        // The qualification is needed: inside the class the plain name finds the test slot, which
        // hides the function under test.
        QCOMPARE(kestro::getPlatform(version), expected);
        // Comparing with a list of one entry also proves that a call makes a single query.
        QCOMPARE(version.sizesSeen, QList<quint32>{148});
        QCOMPARE(version.restZeroSeen, QList<bool>{true});
    }

    void dialEntry_data() {
        QTest::addColumn<quint32>("platformId");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<WindowStyle>("style");
        const auto nt = WindowStyle::NormalFocus;
        const auto win95 = WindowStyle::MinimizedFocus;
        QTest::newRow("NT") << 2u << false << "Office"
                            << "rasphone -t \"Office\"" << nt;
        QTest::newRow("95/98") << 1u << false << "Office"
                               << "rundll32 rnaui.dll,RnaDial \"Office\"" << win95;
        QTest::newRow("id 0") << 0u << false << "Office"
                              << "rundll32 rnaui.dll,RnaDial \"Office\"" << win95;
        QTest::newRow("id 3") << 3u << false << "Office"
                              << "rundll32 rnaui.dll,RnaDial \"Office\"" << win95;
        // The same fallback as for an unknown id: a failed query still leads to a launch, not to a
        // dial silently dropped.
        QTest::newRow("query fails") << 2u << true << "Office"
                                     << "rundll32 rnaui.dll,RnaDial \"Office\"" << win95;
        QTest::newRow("inner quote") << 2u << false << "My \"Best\" ISP"
                                     << "rasphone -t \"My \"Best\" ISP\"" << nt;
        QTest::newRow("empty name") << 2u << false << ""
                                    << "rasphone -t \"\"" << nt;
        // Blanks around the name belong to it and must not be trimmed.
        QTest::newRow("spaces kept") << 1u << false << " Office "
                                     << "rundll32 rnaui.dll,RnaDial \" Office \"" << win95;
        QTest::newRow("shell characters unchanged") << 2u << false << "a;b&c|$(d)"
                                                    << "rasphone -t \"a;b&c|$(d)\"" << nt;
    }
    void dialEntry() {
        QFETCH(quint32, platformId);
        QFETCH(bool, fails);
        QFETCH(QString, name);
        QFETCH(QString, commandLine);
        QFETCH(WindowStyle, style);
        FakeVersionQuery version;
        version.platformId = platformId;
        version.fail = fails;
        FakeLauncher launcher;
        kestro::dialEntry(version, launcher, name);
        // Guards the indexing below, as a failed QCOMPARE leaves the test function. The braces
        // give the literal the type of size(), which QCOMPARE needs to compare the two.
        QCOMPARE(launcher.launches.size(), std::size_t{1});
        QCOMPARE(launcher.launches[0].commandLine, commandLine);
        QCOMPARE(launcher.launches[0].style, style);
    }

    void platformIsAskedOnEveryDial() {
        FakeVersionQuery version;
        FakeLauncher launcher;
        version.platformId = 2;
        kestro::dialEntry(version, launcher, "Office");
        // Changed between two dials with the same fakes: a platform remembered from the first
        // would start the second with normal focus.
        version.platformId = 1;
        kestro::dialEntry(version, launcher, "Office");
        // One query for each dial, the second included.
        QCOMPARE(version.sizesSeen.size(), 2);
        QCOMPARE(launcher.launches[0].style, WindowStyle::NormalFocus);
        QCOMPARE(launcher.launches[1].style, WindowStyle::MinimizedFocus);
    }
};

KESTRO_TEST_MAIN(DialingTest)
#include "test_dialing.moc"

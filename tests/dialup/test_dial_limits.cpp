/*
 * Checks two guards around dialing, the limiter that refuses too frequent dials and the reports
 * that fold repeated failures into one count, both driven by a fake clock that moves when a test
 * advances it. The limiter tests ask for a refusal and note a dial when none comes back, so a
 * refused attempt leaves the count unchanged. Failures and connects are noted separately, per
 * entry, and feed the backoff. The report tests collect each shown text in order, which lets them
 * check both the wording and the moment a count appears. The setting's parser is checked by table.
 */
#include "core/catalogue.h"
#include "dialup/dial_limits.h"
#include "dialup/failure_reports.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"

#include <QObject>
#include <QTest>

#include <optional>

using namespace kestro;
using kestro::testing::FakeTimeService;

namespace {

const QString kA = QStringLiteral("10.0.0.7");
const QString kB = QStringLiteral("10.0.0.8");
const QString kOffice = QStringLiteral("Office");
constexpr qint64 kHourMs = 3600000;

// The default window matches a setting without a third part: "5/20" must equal limits(5, 20),
// which is 5 and 20 dials in 3600000 ms.
DialLimitSettings limits(int perAddress, int total, qint64 windowMs = kHourMs) {
    DialLimitSettings s;
    s.perAddress = perAddress;
    s.total = total;
    s.windowMs = windowMs;
    return s;
}

// A limiter on the fake clock; dial() asks and, when allowed, counts the dial.
struct Limiter {
    explicit Limiter(DialLimitSettings settings) : limiter(time, settings) {}
    // The order matters: the limiter is asked before the dial is noted, and a refused dial is not
    // noted. Otherwise a caller who keeps trying would keep the window full and never get through.
    std::optional<DialRefusal> dial(const QString& address, const QString& entry = kOffice) {
        std::optional<DialRefusal> refusal = limiter.refusal(address, entry);
        if (!refusal)
            limiter.noteDial(address);
        return refusal;
    }
    // Declared before the limiter, which is constructed from it: members are built in declaration
    // order, not in the order of the initializer list.
    FakeTimeService time;
    DialLimiter limiter;
};

// Failure reports on the fake clock, every text shown kept.
struct Reports {
    FakeTimeService time;
    Catalogue msg = loadMessages(true);
    QStringList shown;
    // Stays last, since it is built from the clock and the catalogue above. The callback captures
    // this, so a Reports object has to stay where it was created; a copy would still append to the
    // first one's list.
    FailureReports reports{time, msg, [this](const QString& text) { shown << text; }};
};

}  // namespace

// Lets the test tables carry this type in a column and QFETCH read it back. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(std::optional<DialLimitSettings>)

class DialLimitsTest : public QObject {
    Q_OBJECT
  private slots:
    void parsesTheSetting_data();
    void parsesTheSetting();
    void perAddressLimitLeavesOtherAddresses();
    void ipv6SendersAreCountedPerSlash64_data();
    void ipv6SendersAreCountedPerSlash64();
    void totalLimitHoldsForEveryAddress();
    void windowSlides();
    void backoffGrowsAndIsCapped();
    void connectingEndsTheBackoff();
    void offLimitsNothing();
    void defaultsLetAHouseholdDialAndStopALoop();

    void repeatsOfAFailureAreCounted();
    void anotherReasonOrAConnectEndsTheCount();
    void entriesAreCountedApart();
};

void DialLimitsTest::parsesTheSetting_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<std::optional<DialLimitSettings>>("expected");
    DialLimitSettings off;
    off.enabled = false;
    // An empty optional means the text is refused. "off" is a valid setting with enabled set to
    // false, so the two outcomes stay distinct.
    const std::optional<DialLimitSettings> bad;
    QTest::newRow("unset") << "" << std::optional(DialLimitSettings{});
    QTest::newRow("blanks") << "  " << std::optional(DialLimitSettings{});
    QTest::newRow("off") << "off" << std::optional(off);
    QTest::newRow("OFF") << " OFF " << std::optional(off);
    QTest::newRow("per hour") << "5/20" << std::optional(limits(5, 20));
    QTest::newRow("blanks around parts")
        << " 5 / 20 / 30m " << std::optional(limits(5, 20, 1800000));
    QTest::newRow("seconds") << "1/1/1s" << std::optional(limits(1, 1, 1000));
    // Both upper bounds are still accepted here, a total of 100000 and a window of 7 days; 100001
    // and 8d below are refused. The unit may be upper case.
    QTest::newRow("days") << "100/100000/7D"
                          << std::optional(limits(100, 100000, kHourMs * 24 * 7));
    QTest::newRow("hours") << "2/3/2h" << std::optional(limits(2, 3, 2 * kHourMs));
    // The per-address number may equal the total, as in 1/1/1s above, but not exceed it.
    QTest::newRow("per address above total") << "21/20" << bad;
    QTest::newRow("zero") << "0/20" << bad;
    QTest::newRow("negative") << "-1/20" << bad;
    QTest::newRow("too many") << "1/100001" << bad;
    QTest::newRow("one number") << "20" << bad;
    QTest::newRow("four parts") << "1/2/1h/3" << bad;
    QTest::newRow("no unit") << "1/2/60" << bad;
    QTest::newRow("unknown unit") << "1/2/1w" << bad;
    QTest::newRow("zero window") << "1/2/0s" << bad;
    QTest::newRow("window over 7 days") << "1/2/8d" << bad;
    // The number itself fits 32 bits, but as milliseconds it is about 8.6e16. It must be refused,
    // not wrap round to a window that looks valid.
    QTest::newRow("huge window") << "1/2/999999999d" << bad;
    QTest::newRow("fraction") << "1.5/2" << bad;
    QTest::newRow("words") << "none" << bad;
    QTest::newRow("empty part") << "/20" << bad;
}

void DialLimitsTest::parsesTheSetting() {
    QFETCH(QString, setting);
    QFETCH(std::optional<DialLimitSettings>, expected);
    QCOMPARE(parseDialLimit(setting), expected);
}

void DialLimitsTest::perAddressLimitLeavesOtherAddresses() {
    Limiter l(limits(3, 10));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!l.dial(kA));
        l.time.advance(60000);
    }
    // The dials were noted at 0, 60000 and 120000 ms and the clock now stands at 180000, so the
    // wait is 3600000 - 180000 = 3420000 ms.
    const std::optional<DialRefusal> refused = l.dial(kA);
    QVERIFY(refused);
    QCOMPARE(refused->reason, DialRefusal::Reason::PerAddress);
    // Until the first of the three leaves the hour.
    QCOMPARE(refused->waitMs, kHourMs - qint64{3} * 60000);
    // Three of the total of ten are used, so another address still gets through.
    QVERIFY(!l.dial(kB));
}

void DialLimitsTest::ipv6SendersAreCountedPerSlash64_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("countedTogether");
    QTest::newRow("a fresh address of the same /64") << "2001:db8:1:2::5"
                                                     << "2001:db8:1:2:a0b1:c2d3:e4f5:6789" << true;
    QTest::newRow("the neighbouring /64") << "2001:db8:1:2::5"
                                          << "2001:db8:1:3::5" << false;
    // Written out, both begin with fd00:1:0:0, so the first 64 bits agree although the short forms
    // hide it.
    QTest::newRow("unique local, same /64") << "fd00:1::1"
                                            << "fd00:1::ffff" << true;
    QTest::newRow("link-local, one link") << "fe80::1%eth0"
                                          << "fe80::2%eth0" << true;
    // The first 64 bits are equal here; the interface after the percent sign has to be part of
    // what is counted, or two separate links would share one limit.
    QTest::newRow("link-local, two links") << "fe80::1%eth0"
                                           << "fe80::1%eth1" << false;
    QTest::newRow("IPv4 stays per address") << "10.0.0.1"
                                            << "10.0.0.2" << false;
}

void DialLimitsTest::ipv6SendersAreCountedPerSlash64() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, countedTogether);
    Limiter l(limits(2, 10));
    // Two dials use up the first address's limit but only two of the total's ten, so a refusal of
    // the second address can come only from shared counting.
    QVERIFY(!l.dial(first));
    QVERIFY(!l.dial(first));
    const std::optional<DialRefusal> refused = l.dial(second);
    QCOMPARE(refused.has_value(), countedTogether);
    if (refused)
        QCOMPARE(refused->reason, DialRefusal::Reason::PerAddress);
}

void DialLimitsTest::totalLimitHoldsForEveryAddress() {
    Limiter l(limits(2, 3));
    QVERIFY(!l.dial(kA));
    QVERIFY(!l.dial(kA));
    l.time.advance(1000);
    QVERIFY(!l.dial(kB));
    // A has used both of its dials and may be refused for either reason. B has used one of two and
    // the last address none, so for them only the total applies. All wait for the dials made at 0
    // ms, seen from 1000 ms: 3599000 ms.
    for (const QString& address : {kA, kB, QStringLiteral("10.0.0.9")}) {
        const std::optional<DialRefusal> refused = l.dial(address);
        QVERIFY(refused);
        // The total's wait is the longer one for A, whose own limit ends at the same time.
        QVERIFY(refused->reason == DialRefusal::Reason::Total ||
                refused->reason == DialRefusal::Reason::PerAddress);
        QCOMPARE(refused->waitMs, kHourMs - 1000);
    }
    // The loop accepts either reason; an address without dials of its own pins the total down.
    QCOMPARE(l.dial(QStringLiteral("10.0.0.9"))->reason, DialRefusal::Reason::Total);
}

void DialLimitsTest::windowSlides() {
    Limiter l(limits(2, 2, 10000));
    QVERIFY(!l.dial(kA));
    l.time.advance(4000);
    QVERIFY(!l.dial(kA));
    l.time.advance(5999);
    // The dials were at 0 and 4000 ms and it is now 9999, so the first one leaves in 1 ms. A dial
    // exactly 10000 ms old no longer counts.
    QCOMPARE(l.dial(kA)->waitMs, 1);
    l.time.advance(1);
    // The first dial has left the window, the second has not.
    QVERIFY(!l.dial(kA));
    // The window now holds the dials of 4000 and 10000 ms; the older one leaves at 14000.
    QCOMPARE(l.dial(kA)->waitMs, 4000);
}

void DialLimitsTest::backoffGrowsAndIsCapped() {
    // Limits this high keep the twelve dials from being refused for their number, leaving the
    // backoff as the only cause.
    Limiter l(limits(1000, 1000));
    qint64 expected = kFirstBackoffMs;
    for (int failures = 1; failures <= 12; ++failures) {
        QVERIFY2(!l.dial(kA), qPrintable(QString::number(failures)));
        l.limiter.noteFailed(kOffice);
        // Asked from another address on purpose: the backoff belongs to the entry that failed, not
        // to the address that dialed it.
        const std::optional<DialRefusal> refused = l.dial(kB);
        QVERIFY(refused);
        QCOMPARE(refused->reason, DialRefusal::Reason::Backoff);
        QCOMPARE(refused->failuresInARow, failures);
        QCOMPARE(refused->waitMs, std::min(expected, kLongestBackoffMs));
        // Another entry is not held back.
        QVERIFY(!l.limiter.refusal(kB, QStringLiteral("Home")));
        // Checks both sides of the boundary: still refused 1 ms before the wait ends, and allowed
        // exactly at its end by the dial that opens the next round.
        l.time.advance(refused->waitMs - 1);
        QVERIFY(l.limiter.refusal(kB, kOffice));
        l.time.advance(1);
        expected *= 2;
    }
}

void DialLimitsTest::connectingEndsTheBackoff() {
    Limiter l(limits(1000, 1000));
    l.limiter.noteFailed(kOffice);
    l.limiter.noteFailed(kOffice);
    l.time.advance(10000);
    // Passes only if the wait after two failures is at most 10000 ms.
    QVERIFY(!l.dial(kA));
    l.limiter.noteConnected(kOffice);
    l.limiter.noteFailed(kOffice);
    // Without the reset this would be the third failure in a row, with a wait four times the first
    // unless capped.
    QCOMPARE(l.limiter.refusal(kA, kOffice)->waitMs, kFirstBackoffMs);
}

void DialLimitsTest::offLimitsNothing() {
    DialLimitSettings off;
    off.enabled = false;
    Limiter l(off);
    // The clock stands still, so 1000 dials and 1000 failures fall on the same instant.
    for (int i = 0; i < 1000; ++i) {
        QVERIFY(!l.dial(kA));
        l.limiter.noteFailed(kOffice);
    }
}

void DialLimitsTest::defaultsLetAHouseholdDialAndStopALoop() {
    // Four computers, each dialing and hanging up every ten minutes all day.
    Limiter household(DialLimitSettings{});
    // Each address dials six times an hour, 24 dials in all, and the defaults must leave room for
    // that.
    for (int minute = 0; minute < 24 * 60; minute += 10) {
        for (const QString& address :
             {kA, kB, QStringLiteral("10.0.0.9"), QStringLiteral("10.0.0.10")}) {
            QVERIFY2(!household.dial(address), qPrintable(QString::number(minute)));
            household.limiter.noteConnected(kOffice);
        }
        household.time.advance(600000);
    }
    // One computer in a loop, a successful dial and hang-up every seven seconds: stopped within
    // a few minutes and then held to the limit for the rest of the hour.
    Limiter loop(DialLimitSettings{});
    int dialed = 0;
    // Makes 515 attempts, the last at 3598 s, so the first dial is not yet an hour old when the
    // loop ends.
    for (int second = 0; second < 3600; second += 7) {
        if (!loop.dial(kA))
            ++dialed;
        // Noting success keeps the backoff out, so the number of dials alone must stop the loop.
        loop.limiter.noteConnected(kOffice);
        loop.time.advance(7000);
    }
    QCOMPARE(dialed, DialLimitSettings{}.perAddress);
}

void DialLimitsTest::repeatsOfAFailureAreCounted() {
    Reports r;
    r.reports.failed(kOffice, QStringLiteral("no carrier"));
    QCOMPARE(r.shown, QStringList{"Dialing 'Office' failed: no carrier"});
    // The repeats come at minutes one to five and are counted silently. They do not push the end
    // of the window back, which is measured from the first report.
    for (int i = 0; i < 5; ++i) {
        r.time.advance(60000);
        r.reports.failed(kOffice, QStringLiteral("no carrier"));
    }
    QCOMPARE(r.shown.size(), 1);
    // The window ends ten minutes after the first report; then the count is shown, once.
    r.time.advance(kFailureReportWindowMs - qint64{5} * 60000 - 1);
    QCOMPARE(r.shown.size(), 1);
    r.time.advance(1);
    QCOMPARE(r.shown.last(), QStringLiteral("Dialing 'Office' failed 5 more times: no carrier"));
    QCOMPARE(r.reports.openWindows(), 0);
    // Runs whatever timers are left, to prove that the count is not shown a second time.
    QVERIFY(r.time.runUntilIdle());
    QCOMPARE(r.shown.size(), 2);
    // The next failure is a first one again.
    r.reports.failed(kOffice, QStringLiteral("no carrier"));
    QCOMPARE(r.shown.last(), QStringLiteral("Dialing 'Office' failed: no carrier"));
}

void DialLimitsTest::anotherReasonOrAConnectEndsTheCount() {
    Reports r;
    r.reports.failed(kOffice, QStringLiteral("no carrier"));
    r.reports.failed(kOffice, QStringLiteral("no carrier"));
    // A new reason first shows the pending count of the old one, then reports itself at once. The
    // clock never moves here, so no timer is involved.
    r.reports.failed(kOffice, QStringLiteral("busy"));
    r.reports.failed(kOffice, QStringLiteral("busy"));
    r.reports.connected(kOffice);
    // The first connect has already closed the window, so this one must add no text.
    r.reports.connected(kOffice);
    QCOMPARE(r.shown, (QStringList{"Dialing 'Office' failed: no carrier",
                                   "Dialing 'Office' failed 1 more times: no carrier",
                                   "Dialing 'Office' failed: busy",
                                   "Dialing 'Office' failed 1 more times: busy"}));
    // A single failure ends its window without a count.
    r.reports.failed(kOffice, QStringLiteral("busy"));
    QVERIFY(r.time.runUntilIdle());
    QCOMPARE(r.shown.size(), 5);
    QCOMPARE(r.reports.openWindows(), 0);
}

void DialLimitsTest::entriesAreCountedApart() {
    Reports r;
    // Replaced after the reports were built; the German texts expected below show that the new
    // catalogue is used.
    r.msg = loadMessages(false);
    r.reports.failed(kOffice, QStringLiteral("x"));
    r.time.advance(1000);
    r.reports.failed(QStringLiteral("Home"), QStringLiteral("x"));
    r.reports.failed(kOffice, QStringLiteral("x"));
    r.reports.failed(QStringLiteral("Home"), QStringLiteral("x"));
    r.reports.failed(QStringLiteral("Home"), QStringLiteral("x"));
    QCOMPARE(r.shown.size(), 2);
    // Brings the clock to the end of Office's window. Home's began 1000 ms later, so its count
    // must still be pending.
    r.time.advance(kFailureReportWindowMs - 1000);
    QCOMPARE(r.shown.last(),
             QStringLiteral("W\u00e4hlen von 'Office' ist noch 1-mal fehlgeschlagen: x"));
    r.time.advance(1000);
    QCOMPARE(r.shown.last(),
             QStringLiteral("W\u00e4hlen von 'Home' ist noch 2-mal fehlgeschlagen: x"));
    QCOMPARE(r.shown.size(), 4);
}

KESTRO_TEST_MAIN(DialLimitsTest)
#include "test_dial_limits.moc"

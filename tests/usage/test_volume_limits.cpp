/*
 * Checks four functions around monthly volume limits: reading the setting text, writing it back,
 * finding the first day of the current limit month, and listing limits whose entry is not in the
 * phonebook. Qt Test calls a slot ending in _data first to fill a table, then runs the slot of the
 * same name once for each row, fetching the columns by name. Most expected values are built with
 * the limits() helper rather than by the parser, so parser and formatter are measured against
 * independent values. The slots share no state and can run in any order.
 */
#include "fakes/test_main.h"
#include "usage/volume_limits.h"

#include <QObject>
#include <QTest>

#include <optional>

using namespace kestro;

namespace {

// The 64-bit type matters for the products below: 10 * kGiB is 10737418240, which no longer fits
// in 32 bits.
constexpr quint64 kGiB = quint64{1} << 30;

// The default start day of 1 is also what the parser must deliver when the setting has no "start"
// option, so rows without one can leave it out.
VolumeLimits limits(std::vector<VolumeLimit> entries, int startDay = 1) {
    return VolumeLimits{std::move(entries), startDay};
}

}  // namespace

Q_DECLARE_METATYPE(std::optional<VolumeLimits>)

class VolumeLimitsTest : public QObject {
    Q_OBJECT
  private slots:
    void parsesTheSetting_data();
    void parsesTheSetting();
    void refusesTheSetting_data();
    void refusesTheSetting();
    void formattedLimitsReadBackTheSame();
    void monthStartsOnTheStartDay_data();
    void monthStartsOnTheStartDay();
    void findsLimitsOfUnlistedEntries_data();
    void findsLimitsOfUnlistedEntries();
};

// Settings that must be accepted, with the exact result. Limits are expected in the order in which
// they are written, because the test compares them by index.
void VolumeLimitsTest::parsesTheSetting_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<VolumeLimits>("expected");
    // Exactly the longest entry name allowed. The refusing table uses one character more, so the
    // two rows together pin down the boundary.
    const QString longName(kLongestLimitEntry, u'x');
    QTest::newRow("empty") << QString() << limits({});
    QTest::newRow("blank") << QStringLiteral("  ") << limits({});
    QTest::newRow("one") << QStringLiteral("Office=10 GiB")
                         << limits({{QStringLiteral("Office"), 10 * kGiB}});
    // Units with an "i" are powers of 1024 and the others are powers of 1000, so 1MiB is 1048576
    // bytes but 1MB is 1000000. No blank is needed between number and unit.
    QTest::newRow("every unit") << QStringLiteral(
                                       "a=1B,b=1KiB,c=1MiB,d=1GiB,e=1TiB,f=1kB,g=1MB,h=1GB,i=1TB")
                                << limits({{QStringLiteral("a"), 1},
                                           {QStringLiteral("b"), 1024},
                                           {QStringLiteral("c"), 1048576},
                                           {QStringLiteral("d"), kGiB},
                                           {QStringLiteral("e"), kGiB * 1024},
                                           {QStringLiteral("f"), 1000},
                                           {QStringLiteral("g"), 1000000},
                                           {QStringLiteral("h"), 1000000000},
                                           {QStringLiteral("i"), 1000000000000}});
    // Blanks around names, amounts and the option are dropped, while the one inside "Mobile
    // backup" belongs to the name. 1.5 GB has to come out as exactly 1500000000 bytes.
    QTest::newRow("blanks, spaces in names, fraction, start day")
        << QStringLiteral("  Mobile backup = 1.5 GB ,Office=2GiB ; start = 15 ")
        << limits({{QStringLiteral("Mobile backup"), 1500000000},
                   {QStringLiteral("Office"), 2 * kGiB}},
                  15);
    // The fraction is applied to the unit before rounding down: 0.001 KiB is 1.024 bytes and gives
    // 1, not 0.
    QTest::newRow("fraction of a byte dropped")
        << QStringLiteral("a=1.9 B,b=0.001 KiB,c=1.0 kB")
        << limits(
               {{QStringLiteral("a"), 1}, {QStringLiteral("b"), 1}, {QStringLiteral("c"), 1000}});
    // This is 2^64 - 1, the top of quint64. A double could not hold it exactly, so a parser going
    // through floating point would fail here.
    QTest::newRow("largest amount") << QStringLiteral("a=18446744073709551615 B")
                                    << limits({{QStringLiteral("a"), 18446744073709551615ULL}});
    QTest::newRow("latin-1 and longest name")
        << QStringLiteral("B\u00fcro=1 MB,%1=1 MB").arg(longName)
        << limits({{QStringLiteral("B\u00fcro"), 1000000}, {longName, 1000000}});
    // Names are compared with case, so these are two separate limits and not a duplicate.
    QTest::newRow("entries differ by case")
        << QStringLiteral("office=1 B,Office=2 B")
        << limits({{QStringLiteral("office"), 1}, {QStringLiteral("Office"), 2}});
    QTest::newRow("start days 1 and 28")
        << QStringLiteral("a=1 B;start=28") << limits({{QStringLiteral("a"), 1}}, 28);
    // The part before the semicolon may be empty; a start day alone is a valid setting.
    QTest::newRow("start day without limits") << QStringLiteral(";start=3") << limits({}, 3);
}

void VolumeLimitsTest::parsesTheSetting() {
    QFETCH(QString, setting);
    QFETCH(VolumeLimits, expected);
    const std::optional<VolumeLimits> parsed = parseVolumeLimits(setting);
    // QVERIFY and QCOMPARE leave the function on failure, so parsed is not dereferenced when
    // empty, and the size check keeps the loop within both lists.
    QVERIFY(parsed.has_value());
    QCOMPARE(parsed->startDay, expected.startDay);
    QCOMPARE(parsed->limits.size(), expected.limits.size());
    for (std::size_t i = 0; i < expected.limits.size(); ++i) {
        QCOMPARE(parsed->limits[i].entry, expected.limits[i].entry);
        QCOMPARE(parsed->limits[i].bytes, expected.limits[i].bytes);
    }
}

// Settings that must be refused as a whole: a single bad item yields no result at all, even when
// the other items are well formed, as in "Office=1 GiB,".
void VolumeLimitsTest::refusesTheSetting_data() {
    QTest::addColumn<QString>("setting");
    const QString tooLong(kLongestLimitEntry + 1, u'x');
    // The text serves both as the input and as the row name, so a failure report shows the
    // offending setting. Two rows sit just past the largest amount: 18446744073709551616 is 2^64
    // written out, and 16777216 TiB is 2^24 * 2^40, the same value reached only by multiplying. An
    // overflow check on the digits alone would miss the second.
    for (const char* setting : {
             "Office=1 GiB,Office=2 GiB",         // duplicate
             "Office=1 GiB, Office =1 GiB",       // duplicate after blanks
             "Office=1 gib",                      // units are case-sensitive
             "Office=1 KB",                       // decimal kilo is "kB"
             "Office=1 PiB",                      // unknown unit
             "Office=1",                          // no unit
             "Office=GiB",                        // no number
             "Office=0 GiB",                      // zero
             "Office=0.0 MB",                     // zero
             "Office=0.1 B",                      // less than a byte
             "Office=-1 GiB",                     // negative
             "Office=+1 GiB",                     // sign
             "Office=1. GiB",                     // malformed number
             "Office=.5 GiB",                     // malformed number
             "Office=1,5 GiB",                    // decimal comma
             "Office=1e3 B",                      // exponent
             "Office=1 000 B",                    // blank inside the number
             "Office=18446744073709551616 B",     // beyond quint64
             "Office=16777216 TiB",               // beyond quint64 by the unit
             "Office=1.000000000000000000001 B",  // too many fraction digits
             "=1 GiB",                            // empty entry
             " =1 GiB",                           // empty entry after blanks
             "Office",                            // no amount
             "Office=",                           // empty amount
             "Office=1 GiB=2",                    // two '='
             "Office=1 GiB,",                     // empty item
             ",Office=1 GiB",                     // empty item
             "Office=1 GiB;start=0",              // start day too early
             "Office=1 GiB;start=29",             // start day not in every month
             "Office=1 GiB;start=",               // no start day
             "Office=1 GiB;start=1;start=2",      // two start days
             "Office=1 GiB;begin=2",              // unknown option
             "Office=1 GiB;Start=2",              // option names are case-sensitive
         }) {
        QTest::newRow(setting) << QString::fromUtf8(setting);
    }
    QTest::newRow("entry too long") << tooLong + QStringLiteral("=1 B");
    // Cyrillic letters lie above U+00FF and have no Latin-1 byte, so such a name could not equal a
    // phonebook entry, which the tests below hold as Latin-1 bytes.
    QTest::newRow("entry beyond latin-1") << QStringLiteral("\u0411\u044e\u0440\u043e=1 B");
}

void VolumeLimitsTest::refusesTheSetting() {
    QFETCH(QString, setting);
    QVERIFY(!parseVolumeLimits(setting).has_value());
}

// The amounts are chosen to steer the formatter's choice of unit: it takes one that divides the
// amount without remainder, otherwise plain bytes. 1000000 becomes 1 MB, but 1025 is a multiple of
// neither 1000 nor 1024 and stays 1025 B. The entry "%1 %2" would be damaged if the text were
// assembled by chained QString::arg calls that substitute into names already inserted.
void VolumeLimitsTest::formattedLimitsReadBackTheSame() {
    const VolumeLimits original = limits({{QStringLiteral("Office 1"), 10 * kGiB},
                                          {QStringLiteral("%1 %2"), 1000000},
                                          {QStringLiteral("odd"), 1025},
                                          {QStringLiteral("max"), 18446744073709551615ULL}},
                                         15);
    const QString text = formatLimits(original);
    QCOMPARE(text, QStringLiteral("Office 1=10 GiB, %1 %2=1 MB, odd=1025 B, "
                                  "max=18446744073709551615 B;start=15"));
    const std::optional<VolumeLimits> again = parseVolumeLimits(text);
    QVERIFY(again.has_value());
    // Comparing the whole structure covers the order of the limits and the start day as well as
    // names and amounts.
    QVERIFY(*again == original);
    // With no limits and start day 1 nothing is written, and the parser turns that empty text back
    // into the same value.
    QCOMPARE(formatLimits(limits({})), QString());
}

// The month in force begins on the latest start day that is not after today. With start day 15, 14
// March still belongs to the month begun on 15 February, while 15 March opens a new one.
void VolumeLimitsTest::monthStartsOnTheStartDay_data() {
    QTest::addColumn<QDate>("today");
    QTest::addColumn<int>("startDay");
    QTest::addColumn<QDate>("expected");
    QTest::newRow("first of month, default") << QDate(2026, 3, 1) << 1 << QDate(2026, 3, 1);
    QTest::newRow("last of month, default") << QDate(2026, 3, 31) << 1 << QDate(2026, 3, 1);
    QTest::newRow("before the start day") << QDate(2026, 3, 14) << 15 << QDate(2026, 2, 15);
    QTest::newRow("on the start day") << QDate(2026, 3, 15) << 15 << QDate(2026, 3, 15);
    QTest::newRow("after the start day") << QDate(2026, 3, 16) << 15 << QDate(2026, 3, 15);
    // Stepping back from January must lower the year too, not only wrap the month to 12.
    QTest::newRow("january before: december of last year")
        << QDate(2026, 1, 10) << 15 << QDate(2025, 12, 15);
    QTest::newRow("january on") << QDate(2026, 1, 15) << 15 << QDate(2026, 1, 15);
    QTest::newRow("december before") << QDate(2026, 12, 27) << 28 << QDate(2026, 11, 28);
    QTest::newRow("december after") << QDate(2026, 12, 31) << 28 << QDate(2026, 12, 28);
    // 28 is the highest start day because February has it in every year; stepping back from March
    // therefore needs no clamping.
    QTest::newRow("march 1st, start 28: february") << QDate(2026, 3, 1) << 28 << QDate(2026, 2, 28);
    QTest::newRow("leap february 29th") << QDate(2028, 2, 29) << 28 << QDate(2028, 2, 28);
    // Bad input gives a null QDate rather than a guess, so callers have to check the result before
    // using it.
    QTest::newRow("invalid start day") << QDate(2026, 3, 1) << 29 << QDate();
    QTest::newRow("invalid date") << QDate() << 1 << QDate();
}

void VolumeLimitsTest::monthStartsOnTheStartDay() {
    QFETCH(QDate, today);
    QFETCH(int, startDay);
    QFETCH(QDate, expected);
    QCOMPARE(limitMonthStart(today, startDay), expected);
}

void VolumeLimitsTest::findsLimitsOfUnlistedEntries_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QList<QByteArray>>("entries");
    // Each unlisted limit as "entry" or "entry~listed name in other case".
    QTest::addColumn<QStringList>("unlisted");
    // Entries are Latin-1 bytes, as the single byte \xe9 for é shows, while settings are QString.
    // Comparing them requires decoding the bytes as Latin-1, not UTF-8.
    const QList<QByteArray> phonebook{"Office", "Home", "Mobile backup", "Caf\xe9"};
    QTest::newRow("every limit listed") << "Office=1 GiB, Home=2 GiB" << phonebook << QStringList();
    QTest::newRow("no limits") << "" << phonebook << QStringList();
    // Only an exact match counts as listed. A name differing just by case is reported, together
    // with the listed spelling it probably meant.
    QTest::newRow("case differs") << "office=1 GiB" << phonebook << QStringList{"office~Office"};
    QTest::newRow("typo, in setting order")
        << "Offise=1 GiB, Home=1 GiB, Lab=1 MiB" << phonebook << QStringList{"Offise", "Lab"};
    // Café is listed and drops out; CAFÉ is reported against it. Case folding must therefore cover
    // é and É, not just ASCII letters.
    QTest::newRow("Latin-1 name") << QString::fromUtf8("Café=1 GiB, CAFÉ=2 GiB") << phonebook
                                  << QStringList{QString::fromUtf8("CAFÉ~Café")};
    QTest::newRow("inner blank differs")
        << "Mobile  backup=1 GiB" << phonebook << QStringList{"Mobile  backup"};
    QTest::newRow("no entries known yet")
        << "Office=1 GiB" << QList<QByteArray>() << QStringList{"Office"};
    // Both listed names match HOME when case is ignored; the one earlier in the phonebook is
    // reported.
    QTest::newRow("first of two in other case")
        << "HOME=1 GiB" << QList<QByteArray>{"home", "Home"} << QStringList{"HOME~home"};
}

void VolumeLimitsTest::findsLimitsOfUnlistedEntries() {
    QFETCH(QString, setting);
    QFETCH(QList<QByteArray>, entries);
    QFETCH(QStringList, unlisted);
    // The limits come through the real parser, so these rows also depend on it accepting the
    // setting and keeping its order.
    const std::optional<VolumeLimits> limits = parseVolumeLimits(setting);
    QVERIFY(limits);
    QStringList found;
    // Flattens a result to one string so that a plain list comparison checks names, hints and
    // order at once. An empty sameButCase means no similar name was found.
    for (const UnlistedLimit& limit : unlistedLimits(*limits, entries))
        found << (limit.sameButCase.isEmpty() ? limit.entry
                                              : limit.entry + QLatin1Char('~') + limit.sameButCase);
    QCOMPARE(found, unlisted);
}

// The Q_OBJECT class is defined in this source file, so moc's output has to be included after it;
// without that the meta-object is missing at link time.
KESTRO_TEST_MAIN(VolumeLimitsTest)
#include "test_volume_limits.moc"

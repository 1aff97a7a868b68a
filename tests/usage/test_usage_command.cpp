// The units of `kestro --usage`: amounts of bytes and times online at the edges where the
// unit or the form changes.
#include "core/byte_size.h"
#include "fakes/test_main.h"
#include "usage/usage_command.h"

#include <QObject>
#include <QTest>

using namespace kestro;

// Qt Test pairs each slot with the slot of the same name plus _data, and runs it once for every
// row that one adds.
class UsageCommandTest : public QObject {
    Q_OBJECT
  private slots:
    void formatsBytes_data();
    void formatsBytes();
    void formatsTimeOnline_data();
    void formatsTimeOnline();
};

void UsageCommandTest::formatsBytes_data() {
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("english");
    constexpr quint64 kKiB = 1024;
    constexpr quint64 kMiB = kKiB * 1024;
    constexpr quint64 kTiB = kMiB * kMiB;
    QTest::newRow("nothing") << quint64(0) << "0 B";
    QTest::newRow("below a KiB") << quint64(1023) << "1023 B";
    QTest::newRow("one KiB") << kKiB << "1.0 KiB";
    // 1587 / 1024 is 1.5498 and 1588 / 1024 is 1.5508, so the step from 1.5 to 1.6 lies between
    // these two neighbours.
    QTest::newRow("rounds down") << quint64(1587) << "1.5 KiB";
    QTest::newRow("rounds up") << quint64(1588) << "1.6 KiB";
    QTest::newRow("just below a MiB") << kMiB - 52 << "1023.9 KiB";
    // 1048525 / 1024 is 1023.9502, which would round to 1024.0 KiB; the next unit is expected
    // instead. One byte less gives 1023.949 and stays in KiB.
    QTest::newRow("rounds up to a MiB") << kMiB - 51 << "1.0 MiB";
    QTest::newRow("GiB") << 5 * kMiB * kKiB + 100 * kMiB << "5.1 GiB";
    QTest::newRow("TiB") << 3 * kTiB / 2 << "1.5 TiB";
    QTest::newRow("TiB has no limit") << quint64(5000) * kTiB << "5000.0 TiB";
    // 2^64 - 1 bytes is just short of 2^24 TiB and rounds up to it.
    QTest::newRow("largest") << ~quint64(0) << "16777216.0 TiB";
}

void UsageCommandTest::formatsBytes() {
    QFETCH(quint64, bytes);
    QFETCH(QString, english);
    QCOMPARE(formatByteSize(bytes, QLatin1Char('.')), english);
    // QString::replace changes the string in place, so it works on a copy.
    QString german = english;
    QCOMPARE(formatByteSize(bytes, QLatin1Char(',')),
             german.replace(QLatin1Char('.'), QLatin1Char(',')));
}

void UsageCommandTest::formatsTimeOnline_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << "0:00:00";
    QTest::newRow("part of a second") << qint64(999) << "0:00:00";
    QTest::newRow("negative is none") << qint64(-5000) << "0:00:00";
    QTest::newRow("minutes") << qint64(61'000) << "0:01:01";
    QTest::newRow("hours") << qint64(10 * 3'600'000 + 5'000) << "10:00:05";
    QTest::newRow("just below a day") << qint64(86'399'999) << "23:59:59";
    QTest::newRow("a day") << qint64(86'400'000) << "1d 00:00:00";
    // The qint64 factor comes first because 400 * 86'400'000 does not fit a 32-bit int; 3'723'000
    // ms adds 1 h, 2 min and 3 s.
    QTest::newRow("days") << qint64(400) * 86'400'000 + 3'723'000 << "400d 01:02:03";
}

void UsageCommandTest::formatsTimeOnline() {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(formatOnlineTime(ms), text);
}

KESTRO_TEST_MAIN(UsageCommandTest)
#include "test_usage_command.moc"

// The keyed server's report of peers that fail its checks: one line at once, then at most one
// a minute with what came meanwhile.
#include "core/catalogue.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"
#include "secure/secure_channel_report.h"

#include <QObject>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

namespace {

using Kind = SecureChannelEvent::Kind;

}  // namespace

class SecureChannelReportTest : public QObject {
    Q_OBJECT
  private slots:
    void reportsAtOnceThenOnceAMinute();
};

void SecureChannelReportTest::reportsAtOnceThenOnceAMinute() {
    FakeTimeService time;
    const Catalogue msg = loadMessages(true);
    QStringList lines;
    SecureChannelReport report(time, msg, [&lines](const QString& line) { lines << line; });

    report.count({Kind::HandshakeFailed, QStringLiteral("127.0.0.5"), QStringLiteral("alert")});
    QCOMPARE(lines, QStringList{QStringLiteral("kestro: 1 secure handshakes failed and 0 records "
                                               "rejected, the last from 127.0.0.5: alert")});
    // A flood within the minute: counted, one line when the minute is over.
    for (int i = 0; i < 1000; ++i)
        report.count({Kind::RecordRejected, QStringLiteral("127.0.0.6"), {}});
    report.count({Kind::HandshakeFailed, QStringLiteral("127.0.0.7"), QStringLiteral("x\ny")});
    time.advance(59'999);
    QCOMPARE(lines.size(), 1);
    time.advance(1);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.last(), QStringLiteral("kestro: 1 secure handshakes failed and 1000 records "
                                          "rejected, the last from 127.0.0.7: x\\ny"));
    QCOMPARE(report.handshakesFailed(), 2u);
    QCOMPARE(report.recordsRejected(), 1000u);
    // Quiet minutes write nothing; the next event after them is reported at once.
    time.advance(180'000);
    QCOMPARE(lines.size(), 2);
    report.count({Kind::RecordRejected, QStringLiteral("127.0.0.8"), {}});
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.last().endsWith(QStringLiteral("127.0.0.8: record rejected")));
}

KESTRO_TEST_MAIN(SecureChannelReportTest)
#include "test_secure_channel_report.moc"

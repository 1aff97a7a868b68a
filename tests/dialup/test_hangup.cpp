#include "dialup/hangup.h"
#include "fakes/fake_dialup.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"

#include <QDateTime>

#include <limits>

using namespace kestro;
using kestro::testing::FakeRemoteAccess;
using kestro::testing::FakeStatisticsRegistry;
using kestro::testing::FakeTimeService;

namespace {
const QString kKey = QStringLiteral("PerfStats\\StatData");
const QString kXmit = QStringLiteral("Dial-Up Adapter\\TotalBytesXmit");
const QString kRecvd = QStringLiteral("Dial-Up Adapter\\BytesRecvd");

// A server with one connection up and statistics that the test can change mid-wait.
struct Line {
    FakeTimeService time;
    FakeRemoteAccess ras;
    FakeStatisticsRegistry registry;
    qint32 baseline = 12345;
    int asked = 0;

    Line() { ras.addConnection(7, "Office"); }

    // The counters read `transmitted`/`received` from 250 ms into the half-second wait on.
    void countersDuringWait(quint32 transmitted, quint32 received) {
        time.post(250, [this, transmitted, received] {
            registry.setDialupCounters(transmitted, received);
        });
    }

    bool disconnect(bool userAgrees, const std::function<void()>& whileAsking = {}) {
        return doDisconnect(time, ras, registry, baseline, [&] {
            ++asked;
            if (whileAsking)
                whileAsking();
            return userAgrees;
        });
    }
};
}  // namespace

class HangupTest : public QObject {
    Q_OBJECT

  private slots:
    void readStatValue_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint32>("expected");
        QTest::newRow("little-endian") << QByteArray("\x01\x02\x03\x04", 4) << 0x04030201;
        QTest::newRow("zero") << QByteArray(4, '\0') << 0;
        QTest::newRow("fourth byte 0x7f")
            << QByteArray("\xff\xff\xff\x7f", 4) << std::numeric_limits<qint32>::max();
        QTest::newRow("fourth byte 0x80")
            << QByteArray("\x00\x00\x00\x80", 4) << std::numeric_limits<qint32>::min();
        QTest::newRow("all ones") << QByteArray("\xff\xff\xff\xff", 4) << -1;
        QTest::newRow("short value") << QByteArray("\x05\x01", 2) << 0x105;
        QTest::newRow("empty value") << QByteArray() << 0;
        QTest::newRow("longer than the buffer") << QByteArray("\x01\x02\x03\x04\x05", 5) << 0;
    }
    void readStatValue() {
        QFETCH(QByteArray, bytes);
        QFETCH(qint32, expected);
        FakeStatisticsRegistry registry;
        registry.setValue(kKey, kXmit, bytes);
        QCOMPARE(kestro::readStatValue(registry, kKey, kXmit), expected);

        QCOMPARE(registry.opens.size(), std::size_t{1});
        QCOMPARE(registry.opens[0].root, HKEY_DYN_DATA_ROOT);
        QCOMPARE(registry.opens[0].subKey, kKey);
        QCOMPARE(registry.opens[0].options, 0u);
        QCOMPARE(registry.opens[0].access, 0xF003Fu);
        QCOMPARE(registry.queries.size(), std::size_t{1});
        QCOMPARE(registry.queries[0].valueName, kXmit);
        QCOMPARE(registry.queries[0].typeIn, 3u);
        QCOMPARE(registry.queries[0].sizeIn, 4u);
        QVERIFY(registry.queries[0].bufferZero);
        QCOMPARE(registry.closes, QList<quintptr>{registry.queries[0].key});
        QCOMPARE(registry.openKeys(), qsizetype{0});
    }

    void readStatValueMissing() {
        FakeStatisticsRegistry registry;
        QCOMPARE(kestro::readStatValue(registry, kKey, kXmit), 0);
        QVERIFY(registry.closes.isEmpty());  // nothing was opened

        registry.setCounter(kKey, kRecvd, 99);
        QCOMPARE(kestro::readStatValue(registry, kKey, kXmit), 0);
        QCOMPARE(registry.openKeys(), qsizetype{0});
    }

    void getDialupTraffic_data() {
        QTest::addColumn<quint32>("transmitted");
        QTest::addColumn<quint32>("received");
        QTest::addColumn<qint32>("expected");
        QTest::newRow("plain") << 1000u << 234u << 1234;
        QTest::newRow("sum past 2^31") << 0x7fffffffu << 1u << std::numeric_limits<qint32>::min();
        QTest::newRow("sum past 2^32") << 0xffffffffu << 2u << 1;
        QTest::newRow("both negative") << 0x80000000u << 0x80000000u << 0;
    }
    void getDialupTraffic() {
        QFETCH(quint32, transmitted);
        QFETCH(quint32, received);
        QFETCH(qint32, expected);
        FakeStatisticsRegistry registry;
        registry.setDialupCounters(transmitted, received);
        QCOMPARE(kestro::getDialupTraffic(registry), expected);
        QCOMPARE(registry.queries.size(), std::size_t{2});
        QCOMPARE(registry.queries[0].valueName, kXmit);
        QCOMPARE(registry.queries[1].valueName, kRecvd);
    }

    void activityCheck_data() {
        QTest::addColumn<quint32>("xmitBefore");
        QTest::addColumn<quint32>("recvdBefore");
        QTest::addColumn<quint32>("xmitAfter");
        QTest::addColumn<quint32>("recvdAfter");
        QTest::addColumn<bool>("asked");
        QTest::newRow("idle") << 1000u << 2000u << 1000u << 2000u << true;
        QTest::newRow("255 bytes") << 1000u << 2000u << 1200u << 2055u << true;
        QTest::newRow("exactly 256 bytes") << 1000u << 2000u << 1128u << 2128u << false;
        QTest::newRow("counter reset") << 50000u << 50000u << 0u << 10u << true;
        QTest::newRow("wrap past 2^32, small") << 0xfffffff0u << 0u << 0x10u << 0u << true;
        QTest::newRow("wrap past 2^32, busy") << 0xffffff00u << 0u << 0x10u << 0u << false;
        QTest::newRow("across 2^31, small") << 0x7ffffff0u << 0u << 0x80000010u << 0u << true;
        QTest::newRow("across 2^31, busy") << 0x7fffff00u << 0u << 0x80000100u << 0u << false;
        QTest::newRow("sum wraps, small")
            << 0x80000000u << 0x80000000u << 0x80000064u << 0x80000064u << true;
    }
    void activityCheck() {
        QFETCH(quint32, xmitBefore);
        QFETCH(quint32, recvdBefore);
        QFETCH(quint32, xmitAfter);
        QFETCH(quint32, recvdAfter);
        QFETCH(bool, asked);
        Line line;
        line.registry.setDialupCounters(xmitBefore, recvdBefore);
        line.countersDuringWait(xmitAfter, recvdAfter);

        QCOMPARE(line.disconnect(true), asked);
        QCOMPARE(line.asked, asked ? 1 : 0);
        QCOMPARE(line.ras.hangUps, asked ? QList<quint32>{7} : QList<quint32>{});
        QCOMPARE(line.baseline, static_cast<qint32>(xmitBefore + recvdBefore));
        QVERIFY(line.time.nowMs() >= 500);
    }

    // The two samples lie half a second apart, whatever the wall clock does meanwhile: traffic
    // in the second half of the interval still makes the line busy.
    void busySampleLastsItsHalfSecond_data() {
        QTest::addColumn<QTime>("localStart");
        QTest::addColumn<qint64>("stepMs");  // the wall clock is set by this much 100 ms in
        QTest::newRow("across midnight") << QTime(23, 59, 59, 800) << qint64{0};
        QTest::newRow("clock set back") << QTime(12, 0) << qint64{-3600000};
        QTest::newRow("clock set forward") << QTime(12, 0) << qint64{3600000};
    }
    void busySampleLastsItsHalfSecond() {
        QFETCH(QTime, localStart);
        QFETCH(qint64, stepMs);
        Line line;
        line.time.setUtcMs(QDateTime(QDate(2026, 12, 14), localStart).toMSecsSinceEpoch());
        if (stepMs != 0)
            line.time.post(100,
                           [&line, stepMs] { line.time.setUtcMs(line.time.utcMs() + stepMs); });
        line.registry.setDialupCounters(1000, 2000);
        line.time.post(400, [&line] { line.registry.setDialupCounters(1000, 3000); });

        QVERIFY(!line.disconnect(true));
        QCOMPARE(line.asked, 0);
        QVERIFY(line.ras.hangUps.isEmpty());
        QVERIFY2(line.time.nowMs() >= 500, qPrintable(QString::number(line.time.nowMs())));
    }

    // Without the statistics both samples read 0 and every request reaches the user.
    void noStatisticsKeyAlwaysAsks() {
        Line line;
        QVERIFY(line.disconnect(true));
        QCOMPARE(line.asked, 1);
        QCOMPARE(line.baseline, 0);
        QCOMPARE(line.ras.hangUps, QList<quint32>{7});
    }

    void userDenies() {
        Line line;
        QVERIFY(!line.disconnect(false));
        QCOMPARE(line.asked, 1);
        QVERIFY(line.ras.hangUps.isEmpty());
        QVERIFY(line.ras.connectionCalls.empty());
    }

    void firstConnectionIsHungUpWhateverItsEntry() {
        Line line;
        line.ras.connections.clear();
        line.ras.addConnection(9, "Home");
        line.ras.addConnection(7, "Office");
        QVERIFY(line.disconnect(true));
        QCOMPARE(line.ras.hangUps, QList<quint32>{9});
        QCOMPARE(line.ras.connectionCalls.size(), std::size_t{1});
        QCOMPARE(line.ras.connectionCalls[0].dwSize, 412u);
        QCOMPARE(line.ras.connectionCalls[0].byteCount, 256u * 412u);
    }

    void connectionDroppedWhileAsking() {
        Line line;
        QVERIFY(line.disconnect(true, [&] { line.ras.connections.clear(); }));
        QVERIFY(line.ras.hangUps.isEmpty());
    }

    void failedEnumerationAfterConsentCountsAsDone() {
        Line line;
        line.ras.connectionsResult = 632;
        QVERIFY(line.disconnect(true));
        QVERIFY(line.ras.hangUps.isEmpty());
    }
};

KESTRO_TEST_MAIN(HangupTest)
#include "test_hangup.moc"

// The hang-up check on the fake clock: two samples of the first active connection's 64-bit
// counters half a second apart, the user's consent, and the hang-up of the first listed
// connection.
#include "dialup/hangup.h"
#include "dialup/line_meter.h"
#include "fakes/fake_dialup.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"

#include <QDateTime>

#include <limits>
#include <optional>

using namespace kestro;
using kestro::testing::FakeConnectionBackend;
using kestro::testing::FakeTimeService;

namespace {

using Counters = ConnectionBackend::ByteCounters;

// A server with one connection up whose counters the test can change mid-wait.
struct Line {
    FakeTimeService time;
    FakeConnectionBackend backend;
    LineMeter meter{time, backend};
    int asked = 0;

    Line() { backend.addConnection(7, "Office"); }

    // Connection `handle` counts `counters` from 250 ms into the half-second wait on; nullopt:
    // it has none from then on.
    void countersDuringWait(std::optional<Counters> counters, quint32 handle = 7) {
        time.post(250, [this, counters, handle] {
            if (counters)
                backend.counters[handle] = *counters;
            else
                backend.counters.remove(handle);
        });
    }

    bool disconnect(bool userAgrees, const std::function<void()>& whileAsking = {}) {
        return doDisconnect(time, meter, [&] {
            ++asked;
            if (whileAsking)
                whileAsking();
            return userAgrees;
        });
    }
};

constexpr quint64 k32 = quint64{1} << 32;

}  // namespace

Q_DECLARE_METATYPE(kestro::ConnectionBackend::ByteCounters)

class HangupTest : public QObject {
    Q_OBJECT

  private slots:
    void activityCheck_data() {
        QTest::addColumn<Counters>("before");
        QTest::addColumn<Counters>("after");
        QTest::addColumn<bool>("asked");
        QTest::newRow("idle") << Counters{1000, 2000} << Counters{1000, 2000} << true;
        QTest::newRow("255 bytes") << Counters{1000, 2000} << Counters{1200, 2055} << true;
        QTest::newRow("exactly 256 bytes") << Counters{1000, 2000} << Counters{1128, 2128} << false;
        QTest::newRow("only received") << Counters{0, 0} << Counters{0, 256} << false;
        QTest::newRow("counter went down") << Counters{50000, 50000} << Counters{0, 10} << true;
        QTest::newRow("beyond 32 bits, 255 bytes")
            << Counters{k32 - 100, 7 * k32} << Counters{k32 + 155, 7 * k32} << true;
        QTest::newRow("beyond 32 bits, 256 bytes")
            << Counters{k32 - 100, 7 * k32} << Counters{k32 + 156, 7 * k32} << false;
        QTest::newRow("many bytes")
            << Counters{0, 0} << Counters{0, std::numeric_limits<quint64>::max() / 2} << false;
    }
    void activityCheck() {
        QFETCH(Counters, before);
        QFETCH(Counters, after);
        QFETCH(bool, asked);
        Line line;
        line.backend.counters[7] = before;
        line.countersDuringWait(after);

        QCOMPARE(line.disconnect(true), asked);
        QCOMPARE(line.asked, asked ? 1 : 0);
        QCOMPARE(line.backend.hangUps, asked ? QList<quint32>{7} : QList<quint32>{});
        QVERIFY(line.time.nowMs() >= 500);
    }

    // A second sample taken late (the event loop was held up) is judged at the threshold's rate
    // over the time that really passed: a steady 400 bytes a second stays quiet however late the
    // sample comes, while the threshold's rate itself is still busy.
    void lateSampleIsJudgedByRate_data() {
        QTest::addColumn<int>("heldUpMs");
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<bool>("asked");
        QTest::newRow("on time, 255") << 0 << quint64{255} << true;
        QTest::newRow("on time, 256") << 0 << quint64{256} << false;
        // Held up for 1250 ms 250 ms into the wait: 1.5 s between the samples.
        QTest::newRow("1.5 s, 600 bytes at 400 B/s") << 1250 << quint64{600} << true;
        QTest::newRow("1.5 s, 767") << 1250 << quint64{767} << true;
        QTest::newRow("1.5 s, 768") << 1250 << quint64{768} << false;
    }
    void lateSampleIsJudgedByRate() {
        QFETCH(int, heldUpMs);
        QFETCH(quint64, bytes);
        QFETCH(bool, asked);
        Line line;
        line.backend.counters[7] = Counters{1000, 2000};
        line.time.post(250, [&line, heldUpMs, bytes] {
            line.backend.counters[7] = Counters{1000, 2000 + bytes};
            line.time.sleepMs(heldUpMs);
        });
        QCOMPARE(line.disconnect(true), asked);
        QCOMPARE(line.asked, asked ? 1 : 0);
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
        line.backend.counters[7] = Counters{1000, 2000};
        line.time.post(400, [&line] { line.backend.counters[7] = Counters{1000, 3000}; });

        QVERIFY(!line.disconnect(true));
        QCOMPARE(line.asked, 0);
        QVERIFY(line.backend.hangUps.isEmpty());
        QVERIFY2(line.time.nowMs() >= 500, qPrintable(QString::number(line.time.nowMs())));
    }

    // Without counters (a backend that cannot count, or a line that left during the wait)
    // nothing is known to be busy: every request reaches the user.
    void withoutCountersTheUserIsAsked_data() {
        QTest::addColumn<bool>("before");
        QTest::addColumn<bool>("after");
        QTest::newRow("none at all") << false << false;
        QTest::newRow("lost during the wait") << true << false;
        QTest::newRow("appeared during the wait") << false << true;
    }
    void withoutCountersTheUserIsAsked() {
        QFETCH(bool, before);
        QFETCH(bool, after);
        Line line;
        if (before)
            line.backend.counters[7] = Counters{0, 0};
        line.countersDuringWait(after ? std::optional<Counters>(Counters{0, 100000})
                                      : std::nullopt);
        QVERIFY(line.disconnect(true));
        QCOMPARE(line.asked, 1);
        QCOMPARE(line.backend.hangUps, QList<quint32>{7});
    }

    void userDenies() {
        Line line;
        QVERIFY(!line.disconnect(false));
        QCOMPARE(line.asked, 1);
        QVERIFY(line.backend.hangUps.isEmpty());
    }

    // Two connections up: the first listed is sampled and hung up, whatever its entry and
    // whatever the second one carries.
    void firstConnectionIsSampledAndHungUp() {
        Line line;
        line.backend.connections.clear();
        line.backend.addConnection(9, "Home");
        line.backend.addConnection(7, "Office");
        line.backend.counters[9] = Counters{0, 0};
        line.backend.counters[7] = Counters{0, 0};
        line.countersDuringWait(Counters{0, 1000000}, 7);
        QVERIFY(line.disconnect(true));
        QCOMPARE(line.backend.hangUps, QList<quint32>{9});
    }

    void connectionDroppedWhileAsking() {
        Line line;
        QVERIFY(line.disconnect(true, [&] { line.backend.connections.clear(); }));
        QVERIFY(line.backend.hangUps.isEmpty());
    }

    // The samples are the meter's latest readings: what the usage record would keep at a drop.
    void samplesAreTheLatestReading() {
        Line line;
        line.backend.counters[7] = Counters{10, 20};
        line.countersDuringWait(Counters{30, 40});
        QVERIFY(!line.disconnect(false));
        QCOMPARE(line.meter.latest(7)->transmitted, quint64{30});
        QCOMPARE(line.meter.latest(7)->received, quint64{40});
    }
};

KESTRO_TEST_MAIN(HangupTest)
#include "test_hangup.moc"

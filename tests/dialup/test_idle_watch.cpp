// The idle watch on the fake clock: which readings of the line meter count as quiet, when
// idleness is reported, and that no timer runs without a listed connection; and the reading of
// KESTRO_IDLE_MINUTES.
#include "core/wait.h"
#include "dialup/idle_watch.h"
#include "dialup/line_meter.h"
#include "fakes/fake_dialup.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"

#include <functional>
#include <limits>
#include <optional>
#include <vector>

using namespace kestro;
using kestro::testing::FakeConnectionBackend;
using kestro::testing::FakeTimeService;

namespace {

constexpr qint64 kMinuteMs = 60000;

// A backend whose connection 7 counts sent plus received bytes as `reading` says for the fake
// time; nullopt: the backend cannot tell.
class CountingBackend : public FakeConnectionBackend {
  public:
    std::function<std::optional<quint64>(qint64 nowMs)> reading;
    FakeTimeService* time = nullptr;

    std::optional<ConnectionBackend::ByteCounters> byteCounters(quint32 handle) override {
        if (handle != 7 || !states.contains(7) || !reading)
            return std::nullopt;
        const std::optional<quint64> total = reading(time->nowMs());
        if (!total)
            return std::nullopt;
        // Split unevenly, so that only the sum can give the right answer.
        return ConnectionBackend::ByteCounters{*total / 3, *total - *total / 3};
    }
};

// One watched connection, up from fake time 0, with an idle time of one minute.
struct Watched {
    explicit Watched(std::function<std::optional<quint64>(qint64)> reading, int minutes = 1) {
        backend.time = &time;
        backend.reading = std::move(reading);
        backend.addConnection(7, "Office", ConnState::Connected);
        watch = std::make_unique<IdleWatch>(time, meter, minutes);
        watch->onIdle = [this] { idleAtMs.push_back(time.nowMs()); };
        watch->watch(7);
    }

    FakeTimeService time;
    CountingBackend backend;
    LineMeter meter{time, backend};
    std::unique_ptr<IdleWatch> watch;
    std::vector<qint64> idleAtMs;
};

}  // namespace

class IdleWatchTest : public QObject {
    Q_OBJECT

  private slots:
    void quietIsMeasuredPerSample_data();
    void quietIsMeasuredPerSample();
    void restartedQuietWaitsAnotherIdleTime();
    void idlenessIsNotReportedWhileItIsBeingReported();
    void noTimerRunsWithoutAConnection();
    void idleMinutesAreRead_data();
    void idleMinutesAreRead();
};

void IdleWatchTest::quietIsMeasuredPerSample_data() {
    using Reading = std::function<std::optional<quint64>(qint64)>;
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<qint64>("firstIdleAtMs");  // -1: not within three minutes
    // The meter reads every 2 s: 1024 bytes a reading are 256 a half second.
    const auto perReading = [](quint64 bytes, quint64 base = 0) {
        return Reading([bytes, base](qint64 nowMs) {
            return base + quint64(nowMs / kLineReadingIntervalMs) * bytes;
        });
    };
    QTest::newRow("no traffic") << perReading(0, 1000) << kMinuteMs;
    QTest::newRow("1023 bytes every reading") << perReading(1023) << kMinuteMs;
    QTest::newRow("1024 bytes every reading") << perReading(1024) << qint64{-1};
    QTest::newRow("beyond 32 bits") << perReading(1023, quint64{1} << 40) << kMinuteMs;
    QTest::newRow("one busy reading restarts the quiet time")
        << Reading([](qint64 nowMs) { return quint64(nowMs < 30000 ? 0 : 1024); })
        << 30000 + kMinuteMs;
    QTest::newRow("a restarted counter counts as quiet")
        << Reading([](qint64 nowMs) { return quint64(nowMs < 30000 ? 1000000 : 10); }) << kMinuteMs;
    QTest::newRow("a counter that wraps counts as quiet") << Reading([](qint64 nowMs) {
        return nowMs < 30000 ? std::numeric_limits<quint64>::max() - 10 : quint64{300};
    }) << kMinuteMs;
    QTest::newRow("a service without counters never reports idleness")
        << Reading([](qint64) { return std::nullopt; }) << qint64{-1};
    QTest::newRow("counters lost for one sample restart the quiet time")
        << Reading([](qint64 nowMs) {
               return nowMs == 20000 ? std::nullopt : std::optional<quint64>(0);
           })
        << 20000 + kLineReadingIntervalMs + kMinuteMs;
}

void IdleWatchTest::quietIsMeasuredPerSample() {
    QFETCH(std::function<std::optional<quint64>(qint64)>, reading);
    QFETCH(qint64, firstIdleAtMs);
    Watched line(reading);
    line.time.advance(3 * kMinuteMs);
    if (firstIdleAtMs < 0) {
        QVERIFY(line.idleAtMs.empty());
    } else {
        // Reported at every sample from then on, until the offer is made.
        QVERIFY(!line.idleAtMs.empty());
        QCOMPARE(line.idleAtMs.front(), firstIdleAtMs);
        QCOMPARE(line.idleAtMs.at(1), firstIdleAtMs + kLineReadingIntervalMs);
    }
}

void IdleWatchTest::restartedQuietWaitsAnotherIdleTime() {
    Watched line([](qint64) { return quint64{0}; }, 2);
    line.watch->onIdle = [&line] {
        line.idleAtMs.push_back(line.time.nowMs());
        line.watch->restartQuiet();
    };
    line.time.advance(7 * kMinuteMs);
    QCOMPARE(line.idleAtMs, (std::vector<qint64>{2 * kMinuteMs, 4 * kMinuteMs, 6 * kMinuteMs}));
}

void IdleWatchTest::idlenessIsNotReportedWhileItIsBeingReported() {
    Watched line([](qint64) { return quint64{0}; });
    int calls = 0;
    line.watch->onIdle = [&line, &calls] {
        ++calls;
        // A dialog that stays open for ten seconds, with events (and samples) flowing meanwhile.
        waitMs(line.time, 10000);
        line.watch->restartQuiet();
    };
    line.time.advance(kMinuteMs + 10000);
    QCOMPARE(calls, 1);
}

void IdleWatchTest::noTimerRunsWithoutAConnection() {
    // The line leaves the list: the next reading ends the watch, and the meter's timer stops.
    Watched dropped([](qint64) { return quint64{0}; });
    dropped.time.post(10100, [&dropped] { dropped.backend.hangUp(7); });
    dropped.time.advance(11999);
    QVERIFY(dropped.watch->watching());
    dropped.time.advance(1);
    QVERIFY(!dropped.watch->watching());
    QVERIFY(dropped.time.runUntilIdle(kMinuteMs));
    QVERIFY(!dropped.meter.reading());
    QVERIFY(dropped.idleAtMs.empty());
    // A line that is listed but no longer connected is not up either.
    Watched ended([](qint64) { return quint64{0}; });
    ended.time.post(10000, [&ended] { ended.backend.states[7] = ConnState::Disconnected; });
    ended.time.advance(kMinuteMs);
    QVERIFY(!ended.watch->watching());
    QVERIFY(ended.idleAtMs.empty());
    // An offer that ends the watch reports nothing more.
    Watched consented([](qint64) { return quint64{0}; });
    consented.watch->onIdle = [&consented] {
        consented.idleAtMs.push_back(consented.time.nowMs());
        consented.watch->end();
    };
    consented.time.advance(3 * kMinuteMs);
    QCOMPARE(consented.idleAtMs, std::vector<qint64>{kMinuteMs});
    QVERIFY(!consented.watch->watching());
}

void IdleWatchTest::idleMinutesAreRead_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("minutes");  // -1: refused
    QTest::newRow("unset") << "" << 0;
    QTest::newRow("off") << "0" << 0;
    QTest::newRow("one minute") << "1" << 1;
    QTest::newRow("half an hour") << "30" << 30;
    QTest::newRow("leading zero") << "030" << 30;
    QTest::newRow("one week") << "10080" << 10080;
    QTest::newRow("beyond a week") << "10081" << -1;
    QTest::newRow("huge") << "99999999999999999999" << -1;
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("plus sign") << "+5" << -1;
    QTest::newRow("fraction") << "1.5" << -1;
    QTest::newRow("unit") << "5m" << -1;
    QTest::newRow("blank before") << " 5" << -1;
    QTest::newRow("blank after") << "5 " << -1;
    QTest::newRow("word") << "off" << -1;
    QTest::newRow("other digits") << QStringLiteral("\u0665") << -1;
}

void IdleWatchTest::idleMinutesAreRead() {
    QFETCH(QString, text);
    QFETCH(int, minutes);
    const std::optional<int> read = parseIdleMinutes(text);
    QCOMPARE(read.value_or(-1), minutes);
}

KESTRO_TEST_MAIN(IdleWatchTest)
#include "test_idle_watch.moc"

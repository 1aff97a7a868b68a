/*
 * Checks how a dispatcher behaves when datagrams arrive while the handler of an earlier one is
 * still running. A recorder stands in for the handler and feeds further numbered datagrams from
 * inside its own call, which builds up real nesting on the stack. Up to the depth bound an arrival
 * is handled inside the current call; beyond it, arrivals wait in a queue limited by count and by
 * bytes, and run in order later. The tests compare the recorded order, depths and drop counts with
 * that rule.
 */
#include "fakes/test_main.h"
#include "wire/nested_dispatch.h"

#include <QObject>
#include <QTest>

#include <functional>
#include <vector>

using namespace kestro;

namespace {

// The number is the datagram's identity and the padding gives it weight. Trailing spaces are
// trimmed again by the recorder, so 1000 padded to 60000 bytes still reads as 1000. A size below
// the digit count changes nothing.
Datagram numbered(int n, qsizetype size = 0) {
    QByteArray data = QByteArray::number(n);
    if (size > data.size())
        data.append(QByteArray(size - data.size(), ' '));
    return Datagram{data, QStringLiteral("192.168.0.7"), QString(), 0};
}

// Records every dispatch with the depth it ran at; `onDispatch` plays the handler's waits,
// in which further datagrams arrive nested.
struct Recorder {
    struct Call {
        int n;
        int depth;
    };
    std::vector<Call> calls;
    int maxDepth = 0;
    std::function<void(int)> onDispatch;
    std::vector<quint64> dropReports;
    // The handler reads the depth of the dispatcher that calls it, which works because it first
    // runs after construction is complete. It captures this, so a recorder has to stay where it
    // was built. The members it writes are declared above it and therefore exist first.
    NestedDispatch nested{[this](const Datagram& d) {
        const int n = d.data.trimmed().toInt();
        calls.push_back({n, nested.depth()});
        maxDepth = std::max(maxDepth, nested.depth());
        if (onDispatch)
            onDispatch(n);
    }};
    Recorder() {
        nested.onDropped = [this](quint64 count) { dropReports.push_back(count); };
    }
    std::vector<int> order() const {
        std::vector<int> out;
        for (const Call& c : calls)
            out.push_back(c.n);
        return out;
    }
};

// The upper end is excluded: range(0, 3) gives 0, 1, 2.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

}  // namespace

class NestedDispatchTest : public QObject {
    Q_OBJECT
  private slots:
    void nestsUpToTheBoundThenKeepsOrder_data();
    void nestsUpToTheBoundThenKeepsOrder();
    void fullQueueDropsAndReportsOncePerBurst();
    void queueIsBoundedInBytes();
    void discardedDatagramsAreNeverDispatched();
};

void NestedDispatchTest::nestsUpToTheBoundThenKeepsOrder_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("maxDepth");
    QTest::newRow("shallow") << 5 << 5;
    QTest::newRow("exactly the bound") << NestedDispatch::kMaxDepth << NestedDispatch::kMaxDepth;
    QTest::newRow("far beyond the bound") << 20000 << NestedDispatch::kMaxDepth;
}

void NestedDispatchTest::nestsUpToTheBoundThenKeepsOrder() {
    QFETCH(int, count);
    QFETCH(int, maxDepth);
    // Each handler waits, and during its wait the next datagram arrives: a chain of requests
    // that would nest `count` deep without the bound.
    Recorder r;
    int next = 1;
    // The number is advanced before the nested call is entered, so each level sends its own
    // successor. With a count of 5, the handler of 0 sends 1 and so on up to 4, which sends
    // nothing, and all five calls are then open at once.
    r.onDispatch = [&](int) {
        if (next < count)
            r.nested.arrive(numbered(next++));
    };
    r.nested.arrive(numbered(0));

    QCOMPARE(r.order(), range(0, count));
    QCOMPARE(r.maxDepth, maxDepth);
    QCOMPARE(r.nested.depth(), 0);
    QCOMPARE(r.nested.waiting(), 0);
    QCOMPARE(r.nested.dropped(), quint64{0});
    QVERIFY(r.dropReports.empty());
}

void NestedDispatchTest::fullQueueDropsAndReportsOncePerBurst() {
    // At the bound, the innermost handler sees a burst of 300 arrivals in its wait.
    constexpr int kBurst = 300;
    Recorder r;
    r.onDispatch = [&](int n) {
        // Datagrams 0 to kMaxDepth - 1 each open one more level, and the last of them sends the
        // burst with no level left. The burst is numbered from 1000 so that its own handlers match
        // neither branch and send nothing; this needs a bound of at most 1000.
        if (n < NestedDispatch::kMaxDepth - 1) {
            r.nested.arrive(numbered(n + 1));
        } else if (n == NestedDispatch::kMaxDepth - 1) {
            for (int i = 0; i < kBurst; ++i)
                r.nested.arrive(numbered(1000 + i));
            QCOMPARE(r.nested.waiting(), NestedDispatch::kMaxWaiting);
        }
    };
    r.nested.arrive(numbered(0));

    const int queued = static_cast<int>(NestedDispatch::kMaxWaiting);
    std::vector<int> expected = range(0, NestedDispatch::kMaxDepth);
    for (int n : range(1000, 1000 + queued))
        expected.push_back(n);
    QCOMPARE(r.order(), expected);
    QCOMPARE(r.maxDepth, NestedDispatch::kMaxDepth);
    // Whatever did not fit the queue is lost from the end of the burst, so the first arrivals are
    // the ones that run. The braces also refuse to compile if the queue limit ever exceeds the
    // burst.
    QCOMPARE(r.nested.dropped(), quint64{kBurst - queued});
    QCOMPARE(r.dropReports, std::vector<quint64>{kBurst - queued});

    // The next burst is reported on its own.
    r.nested.arrive(numbered(0));
    QCOMPARE(r.dropReports, (std::vector<quint64>{kBurst - queued, kBurst - queued}));
    // The total keeps growing across bursts, while each report holds just its own burst.
    QCOMPARE(r.nested.dropped(), 2 * quint64{kBurst - queued});
}

void NestedDispatchTest::queueIsBoundedInBytes() {
    constexpr qsizetype kSize = 60000;
    // Large datagrams make the byte limit bite before the count limit; the test needs fit to stay
    // within kMaxWaiting. A limit of 600000 bytes, for example, would let 10 wait and drop the
    // last 3 of 13.
    const int fit = static_cast<int>(NestedDispatch::kMaxWaitingBytes / kSize);
    Recorder r;
    r.onDispatch = [&](int n) {
        if (n < NestedDispatch::kMaxDepth - 1) {
            r.nested.arrive(numbered(n + 1));
        } else if (n == NestedDispatch::kMaxDepth - 1) {
            for (int i = 0; i < fit + 3; ++i)
                r.nested.arrive(numbered(1000 + i, kSize));
        }
    };
    r.nested.arrive(numbered(0));
    QCOMPARE(r.nested.dropped(), quint64{3});
    QCOMPARE(static_cast<int>(r.calls.size()), NestedDispatch::kMaxDepth + fit);
}

void NestedDispatchTest::discardedDatagramsAreNeverDispatched() {
    Recorder r;
    r.onDispatch = [&](int n) {
        if (n < NestedDispatch::kMaxDepth - 1) {
            r.nested.arrive(numbered(n + 1));
        } else if (n == NestedDispatch::kMaxDepth - 1) {
            r.nested.arrive(numbered(1000));
            r.nested.arrive(numbered(1001));
            // The endpoint closes while they wait.
            r.nested.discardWaiting();
        }
    };
    r.nested.arrive(numbered(0));
    // Discarding on close is not counted as dropping: 1000 and 1001 vanish without a trace in
    // either the order or the drop count.
    QCOMPARE(r.order(), range(0, NestedDispatch::kMaxDepth));
    QCOMPARE(r.nested.dropped(), quint64{0});
}

KESTRO_TEST_MAIN(NestedDispatchTest)
#include "test_nested_dispatch.moc"

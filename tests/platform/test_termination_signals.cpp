/*
 * Raises real signals in the test process and checks that the watcher hands their numbers to its
 * callback from the event loop, not from inside the signal handler, where little code may run. A
 * watcher must be alive whenever a signal is raised, or the default action would end the test run.
 */
#include "fakes/test_main.h"
#include "platform/real_termination_signals.h"

#include <QObject>
#include <QTest>

#include <csignal>

using namespace kestro;

namespace {

// With no new action given, sigaction() only reports the current one.
bool hasDefaultAction(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

}  // namespace

class TerminationSignalsTest : public QObject {
    Q_OBJECT
  private slots:
    void requestReachesTheEventLoop_data();
    void requestReachesTheEventLoop();
    void severalRequestsEachArrive();
};

void TerminationSignalsTest::requestReachesTheEventLoop_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TerminationSignalsTest::requestReachesTheEventLoop() {
    QFETCH(int, signal);
    {
        // The inner block destroys the watcher before the last check.
        RealTerminationSignals watcher;
        std::vector<int> received;
        watcher.watch([&received](int number) { received.push_back(number); });
        // Must come before raise(): a failed check returns here, before the signal could kill the
        // process.
        QVERIFY(!hasDefaultAction(signal));

        QCOMPARE(::raise(signal), 0);
        // Not inside the handler: only when the event loop next handles events.
        QVERIFY(received.empty());
        QTRY_COMPARE(received, std::vector<int>{signal});
    }
    // Destroyed: the host's default action is back.
    QVERIFY(hasDefaultAction(signal));
}

void TerminationSignalsTest::severalRequestsEachArrive() {
    RealTerminationSignals watcher;
    std::vector<int> received;
    watcher.watch([&received](int number) { received.push_back(number); });
    // Both are pending before the loop runs; they must neither merge nor change order.
    QCOMPARE(::raise(SIGHUP), 0);
    QCOMPARE(::raise(SIGTERM), 0);
    QTRY_COMPARE(received, (std::vector<int>{SIGHUP, SIGTERM}));
}

KESTRO_TEST_MAIN(TerminationSignalsTest)
#include "test_termination_signals.moc"

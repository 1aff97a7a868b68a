#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/fake_termination_signals.h"
#include "fakes/test_main.h"
#include "startup/main_procedure.h"
#include "startup/termination.h"

#include <QObject>
#include <QTest>

#include <csignal>

using namespace kestro;
using namespace kestro::testing;

namespace {

const QString kAutoCloseKey = QStringLiteral("Kestro/Settings/AutoClose");

// One copy started with `args`, its handshake answered after 10 ms when `answered`, and a
// termination request watched as the start-up composition watches it.
struct Started {
    Started(const QString& args, bool answered, bool headless = true) {
        fake.system.args = args;
        fake.settings.values[kAutoCloseKey] = QStringLiteral("1");
        if (answered)
            fake.network.deliver("ready", QStringLiteral("127.0.0.2"), 10);
        copy.headless = headless;
        endOnTerminationRequest(termination, copy);
    }
    // Delivers the request; the exit status, or nullopt when the program went on.
    std::optional<int> terminate(int signal) {
        try {
            termination.deliver(signal);
        } catch (const ProgramEnded& ended) {
            return ended.status;
        }
        return std::nullopt;
    }
    FakeRuntime fake;
    Copy copy{fake.runtime()};
    FakeTerminationSignals termination;
};

}  // namespace

class TerminationTest : public QObject {
    Q_OBJECT
  private slots:
    void serverEndsLikeItsCloseRequest_data();
    void serverEndsLikeItsCloseRequest();
    void waitingClientEndsWithZero();
    void requestBeforeTheWindowIsLoaded();
};

void TerminationTest::serverEndsLikeItsCloseRequest_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TerminationTest::serverEndsLikeItsCloseRequest() {
    QFETCH(int, signal);
    Started server(QStringLiteral("/server"), false);
    QCOMPARE(server.termination.watchCalls, 1);
    QCOMPARE(runMain(server.copy), std::nullopt);
    QCOMPARE(server.fake.windows.registeredTitles(), QStringList{"Kestro - Server"});

    QCOMPARE(server.terminate(signal), 0);
    // The unload steps ran: setting written, endpoint closed, window no longer findable.
    QVERIFY(!server.copy.session()->statusWindowLoaded());
    QCOMPARE(server.fake.settings.writes, QStringList{kAutoCloseKey + "=1"});
    QVERIFY(server.fake.network.closed);
    QVERIFY(server.fake.windows.registeredTitles().isEmpty());
}

void TerminationTest::waitingClientEndsWithZero() {
    // A headless client waiting for its final answer: the request to end wins, with status 0.
    Started client(QStringLiteral("/127.0.0.2 /connect:\"Office\""), true);
    QCOMPARE(runMain(client.copy), std::nullopt);
    client.fake.time.advance(30000);
    QCOMPARE(client.terminate(SIGTERM), 0);
    QCOMPARE(client.fake.settings.writes, QStringList{kAutoCloseKey + "=1"});
}

void TerminationTest::requestBeforeTheWindowIsLoaded() {
    Started server(QStringLiteral("/server"), false);
    QCOMPARE(server.terminate(SIGTERM), 0);
    QVERIFY(server.fake.settings.writes.isEmpty());
    QCOMPARE(server.fake.network.endpointsMade, 0);
}

KESTRO_TEST_MAIN(TerminationTest)
#include "test_termination.moc"

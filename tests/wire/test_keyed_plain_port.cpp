// The plain port of a server that requires a key: it answers "ping", tells requests that a key
// is required within three times their weight, and acts on nothing.
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "fakes/test_main.h"
#include "fakes/wired_program.h"
#include "wire/keyed_plain_port.h"
#include "wire/watch_service.h"

#include <QObject>
#include <QTest>

using namespace kestro;
using namespace kestro::testing;

namespace {

const QString kClient = QStringLiteral("127.0.0.7");

struct KeyedServer {
    // The simulation and the keys are set on the fake before the program is built from its
    // runtime, so the program sits behind a pointer instead of being built in an initializer list.
    // Loading the status window here means each test starts with the window up.
    explicit KeyedServer(bool english = true) {
        fake.useSimulation(SimBackend::builtInPhonebook());
        fake.useKeys();
        program = std::make_unique<WiredServer>(fake.runtime());
        program->msg = loadMessages(english);
        program->statusWindow();
        fake.network.bound = true;
        fake.plainNetwork.bound = true;
    }
    // What the plain port sent in answer to `text`.
    QStringList plainAnswers(const QByteArray& text, const QString& from = kClient) {
        // The fake keeps everything sent so far, so the count taken before delivery cuts off
        // earlier answers. The clock then advances by zero: an answer has to be due in the same
        // instant to be seen here.
        const qsizetype before = static_cast<qsizetype>(fake.plainNetwork.sent.size());
        fake.plainNetwork.deliver(text, from);
        fake.time.advance(0);
        return fake.plainNetwork.sentTexts().mid(before);
    }

    // Declared before the program, so it is destroyed after it and the runtime outlives its user.
    FakeRuntime fake;
    std::unique_ptr<WiredServer> program;
};

}  // namespace

class KeyedPlainPortTest : public QObject {
    Q_OBJECT
  private slots:
    void answers_data();
    void answers();
    void germanAnswerFitsTheShortestRequest();
    void actsOnNothing();
    void portIsOpenedAndClosedWithTheWindow();
};

// An answer may be at most three times as long as its request. The key message has 20 bytes:
// "unwatch" with 7 bytes allows 21 and gets it, "watch" with 5 allows 15 and gets nothing. The 5
// bytes of "ready" fit the 12 that "ping" allows.
void KeyedPlainPortTest::answers_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("expected");
    const QStringList needsKey{QStringLiteral("message:Key required")};
    QTest::newRow("ping") << QByteArray("ping") << QStringList{QStringLiteral("ready")};
    QTest::newRow("connect") << QByteArray("connect:Office") << needsKey;
    QTest::newRow("connect, empty entry") << QByteArray("connect:") << needsKey;
    QTest::newRow("disconnect") << QByteArray("disconnect") << needsKey;
    QTest::newRow("verify") << QByteArray("verify:") << needsKey;
    QTest::newRow("bearer") << QByteArray("bearer:AAAAAAAAAAA:list") << needsKey;
    QTest::newRow("unwatch") << QByteArray("unwatch") << needsKey;
    // The answer would weigh more than three times these.
    QTest::newRow("list") << QByteArray("list") << QStringList{};
    QTest::newRow("watch") << QByteArray("watch") << QStringList{};
    // Not requests: never answered.
    QTest::newRow("canclos") << QByteArray("canclos") << QStringList{};
    QTest::newRow("status") << QByteArray("status:Disconnected") << QStringList{};
    QTest::newRow("message") << QByteArray("message:hello there") << QStringList{};
    QTest::newRow("ready") << QByteArray("ready") << QStringList{};
    QTest::newRow("junk") << QByteArray("\x16\xfe\xfd junk that looks like a record")
                          << QStringList{};
}

void KeyedPlainPortTest::answers() {
    QFETCH(QByteArray, request);
    QFETCH(QStringList, expected);
    KeyedServer server;
    QCOMPARE(server.plainAnswers(request), expected);
    for (const FakeNetwork::Sent& sent : server.fake.plainNetwork.sent) {
        if (sent.to == kClient)
            QVERIFY(sent.data.size() <= 3 * request.size());
    }
    QVERIFY(server.fake.network.sent.empty());  // nothing on the secure port
}

void KeyedPlainPortTest::germanAnswerFitsTheShortestRequest() {
    KeyedServer server(false);
    const QStringList answers = server.plainAnswers("verify:");
    QCOMPARE(answers, QStringList{QStringLiteral("message:Key ben\u00f6tigt")});
    // The seven is the length of "verify:", so the limit is 21 bytes. The German text has 20
    // characters and still fits when the umlaut takes two bytes.
    QVERIFY(server.fake.plainNetwork.sent.back().data.size() <= qsizetype{3} * 7);
}

void KeyedPlainPortTest::actsOnNothing() {
    KeyedServer server;
    for (const QByteArray& request :
         {QByteArray("connect:Office"), QByteArray("disconnect"), QByteArray("verify:"),
          QByteArray("canclos"), QByteArray("watch")}) {
        // The answers are ignored here; the checks below look for side effects such as a dialed
        // line, a subscription or a closed window.
        server.plainAnswers(request);
    }
    QVERIFY(server.fake.simulation().activeConnections().isEmpty());
    QCOMPARE(server.program->watchService().subscriptions().size(), 0);
    QVERIFY(server.program->statusWindowLoaded());
    // Refusals without an answer count too: "watch" is one of the four although its key message
    // would be too long to send.
    QCOMPARE(server.program->plainPort()->requestsRefused(), 4u);  // all but "canclos"
}

void KeyedPlainPortTest::portIsOpenedAndClosedWithTheWindow() {
    KeyedServer server;
    // The constructor has already loaded the window, so the port must exist before anything in
    // this test opens it.
    QVERIFY(server.program->plainPort() != nullptr);
    QCOMPARE(server.program->plainPort()->open(QStringLiteral("127.0.0.1")), SocketError::None);
    QVERIFY(!server.fake.plainNetwork.closed);
    server.program->closeStatusWindow();
    QVERIFY(server.fake.plainNetwork.closed);
}

KESTRO_TEST_MAIN(KeyedPlainPortTest)
#include "test_keyed_plain_port.moc"

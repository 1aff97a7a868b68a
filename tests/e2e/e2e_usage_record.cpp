// The usage record and the monthly volume limits of a real server, seen from the wire and in
// its SQLite file: a connect and disconnect of a client is one row (entry, requester, bytes
// from the simulation's rate, "request"); a watcher (test peer with a token) hears "online:"
// after a connected "uplink:" and "quotas:" when a tiny limit is used up; a connect request for
// that entry is then refused with one "message:" and not dialed. A server killed during a
// connection leaves its row open; the next one on the same file closes it as "stopped".
#include <QDateTime>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <csignal>

#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kWatcherIp = QStringLiteral("127.0.0.3");
const QString kClientIp = QStringLiteral("127.0.0.4");

// 500 bytes per second: 250 in the half second of the disconnect's line check, below its busy
// threshold of 256, so the server asks (and, headless, consents).
const QByteArray kPhonebook = "Office\t0@0,8192@200\t500\n";
constexpr int kHangupTimeoutMs = 20000;
constexpr qint64 kBytesPerSecond = 500;
constexpr qint64 kConnectedAfterMs = 200;

struct Row {
    QString entry, backend, requester, ending;
    qint64 startMs = 0, endMs = 0, lastSeenMs = 0;
    quint64 sent = 0, received = 0;
};

// The rows of the record at `path`, read as another program would: read-only.
QList<Row> recordRows(const QString& path) {
    QList<Row> rows;
    const QString name = QStringLiteral("reader");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(
                QStringLiteral("SELECT entry, backend, requester, ending, start_ms, end_ms,"
                               " last_seen_ms, bytes_sent, bytes_received FROM sessions"
                               " ORDER BY id"));
            while (q.next()) {
                rows << Row{
                    q.value(0).toString(),   q.value(1).toString(),    q.value(2).toString(),
                    q.value(3).toString(),   q.value(4).toLongLong(),  q.value(5).toLongLong(),
                    q.value(6).toLongLong(), q.value(7).toULongLong(), q.value(8).toULongLong()};
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

}  // namespace

class UsageRecordTest : public QObject {
    Q_OBJECT

  private slots:
    void watcherHearsUsageAndLimitAndConnectIsRefused();
    void limitOfAnUnlistedEntryIsReported_data();
    void limitOfAnUnlistedEntryIsReported();
    void unusableSettingEndsTheStart_data();
    void unusableSettingEndsTheStart();
    void killedServerLeavesTheSessionToTheNext();
    void droppedLineKeepsItsBytes();
    void cancelledDialIsHungUpWhenItsLineAppears();
};

// A line at 200 kB/s that drops by itself 7 s after it connected: its row holds what went over
// it up to the last reading before the drop (at most one reading interval, 2 s, is lost), and
// with 1 MiB a month for its entry the next connect request is refused.
// A dial cancelled before its connection is listed: the dialer it launched brings the line up
// 1.8 s later, and the server hangs that line up as it appears, recorded as a request's.
void UsageRecordTest::cancelledDialIsHungUpWhenItsLineAppears() {
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const QString file = state.filePath(QStringLiteral("usage.sqlite"));
    const ServedPeer served =
        startServer(kServerIp, kClientIp,
                    [&file](KestroProcess& server) {
                        server.setPhonebook("Late\t8192@1800\t500\n");
                        server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), file);
                    },
                    {}, {});
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& client = *served.peer;
    const QString transcript = served.server->transcript();
    client.send(QStringLiteral("connect:Late"), kServerIp);
    for (const QString& text :
         {QStringLiteral("message:Connecting with 'Late'"), QStringLiteral("status:2")}) {
        QVERIFY2(client.expect(text, kServerIp), qPrintable(client.lastError() + transcript));
    }
    client.send(QStringLiteral("disconnect"), kServerIp);
    for (const QString& text :
         {QStringLiteral("status:Disconnected"), QStringLiteral("status:Connection failed")}) {
        QVERIFY2(client.expect(text, kServerIp),
                 qPrintable(client.lastError() + served.server->transcript()));
    }
    QVERIFY2(QTest::qWaitFor(
                 [&file] {
                     const QList<Row> rows = recordRows(file);
                     return !rows.isEmpty() && !rows.back().ending.isEmpty();
                 },
                 kDefaultTimeoutMs),
             qPrintable(served.server->transcript()));
    const QList<Row> rows = recordRows(file);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).entry, QStringLiteral("Late"));
    QCOMPARE(rows.at(0).ending, QStringLiteral("request"));
    client.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY2(client.expect(QStringLiteral("status:No active connection found"), kServerIp),
             qPrintable(client.lastError() + served.server->transcript()));
}

void UsageRecordTest::droppedLineKeepsItsBytes() {
    constexpr qint64 kRate = 200000;
    constexpr qint64 kConnectedMs = 7000;
    constexpr qint64 kReadingIntervalMs = 2000;
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const QString file = state.filePath(QStringLiteral("usage.sqlite"));
    const ServedPeer served = startServer(
        kServerIp, kWatcherIp,
        [&file](KestroProcess& server) {
            server.setPhonebook("Burst\t0@0,8192@200,gone@7200\t200000\n");
            server.setEnvironment(QStringLiteral("TZ"), QStringLiteral("UTC"));
            server.setEnvironment(QStringLiteral("KESTRO_LIMITS"), QStringLiteral("Burst=1 MiB"));
            server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), file);
        },
        {}, {kClientIp});
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& watcher = *served.peer;
    TestPeer client(kClientIp, served.port);
    QVERIFY(client.isBound());
    QVERIFY2(watcher.obtainToken(kServerIp), qPrintable(watcher.lastError()));
    watcher.sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY2(watcher.expect(QStringLiteral("uplink:none"), kServerIp),
             qPrintable(watcher.lastError()));

    // The watcher's notices up to `text`, which must come within `timeoutMs` of the one before.
    const auto awaitNotice = [&](const QString& text, int timeoutMs) {
        for (;;) {
            const std::optional<Datagram> notice = watcher.waitForDatagram(timeoutMs);
            if (!notice) {
                qWarning().noquote() << "no" << text << served.server->transcript();
                return false;
            }
            if (notice->text == text)
                return true;
        }
    };
    client.send(QStringLiteral("connect:Burst"), kServerIp);
    QVERIFY(awaitNotice(QStringLiteral("uplink:8192:Burst"), kDefaultTimeoutMs));
    // The drop: the watchers hear that the uplink is gone.
    QVERIFY(awaitNotice(QStringLiteral("uplink:none"), int(kConnectedMs) + kDefaultTimeoutMs));

    const QList<Row> rows = recordRows(file);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).ending, QStringLiteral("dropped"));
    const qint64 bytes = qint64(rows.at(0).sent + rows.at(0).received);
    const qint64 carried = kConnectedMs * kRate / 1000;
    QVERIFY2(bytes <= carried && bytes >= carried - kReadingIntervalMs * kRate / 1000,
             qPrintable(QStringLiteral("%1 bytes recorded of %2").arg(bytes).arg(carried)));

    while (client.waitForDatagram(200)) {
    }
    client.send(QStringLiteral("connect:Burst"), kServerIp);
    const std::optional<Datagram> answer = client.waitForDatagram();
    QVERIFY(answer);
    QVERIFY2(answer->text.startsWith(
                 QLatin1String("message:Dial refused: 'Burst' has used its monthly volume")),
             qPrintable(answer->text));
}

void UsageRecordTest::killedServerLeavesTheSessionToTheNext() {
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const QString file = state.filePath(QStringLiteral("usage.sqlite"));
    const auto configure = [&file](KestroProcess& server) {
        server.setPhonebook(kPhonebook);
        server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), file);
    };
    {
        const ServedPeer served = startServer(kServerIp, kClientIp, configure);
        QVERIFY2(served.ok(), qPrintable(served.error));
        served.peer->send(QStringLiteral("connect:Office"), kServerIp);
        bool connected = false;
        while (!connected) {
            const std::optional<Datagram> reply = served.peer->waitForDatagram();
            QVERIFY2(reply, qPrintable(served.server->transcript()));
            connected = reply->text == QLatin1String("status:8192");
        }
        QVERIFY(served.server->sendSignal(SIGKILL));
        QVERIFY(served.server->waitForExit());
    }
    const QList<Row> left = recordRows(file);
    QCOMPARE(left.size(), 1);
    QCOMPARE(left.at(0).ending, QString());
    QCOMPARE(left.at(0).endMs, qint64{0});

    const ServedPeer again = startServer(kServerIp, kClientIp, configure);
    QVERIFY2(again.ok(), qPrintable(again.error));
    const QList<Row> closed = recordRows(file);
    QCOMPARE(closed.size(), 1);
    QCOMPARE(closed.at(0).ending, QStringLiteral("stopped"));
    QCOMPARE(closed.at(0).endMs, left.at(0).lastSeenMs);
    QCOMPARE(closed.at(0).requester, kClientIp);
}

void UsageRecordTest::unusableSettingEndsTheStart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("message");
    QTest::newRow("limit without a unit")
        << "KESTRO_LIMITS"
        << "Office=10" << false
        << "Kestro: KESTRO_LIMITS=Office=10 is no list of volume limits; use ENTRY=AMOUNT with a "
           "unit (B, KiB, MiB, GiB, TiB, kB, MB, GB, TB), separated by commas, optionally "
           "followed by ;start=DAY (1 to 28), such as Office=10 GiB;start=15.";
    QTest::newRow("action") << "KESTRO_LIMIT_ACTION"
                            << "stop" << false
                            << "Kestro: KESTRO_LIMIT_ACTION=stop is no limit action; use block or "
                               "warn.";
    QTest::newRow("action, German")
        << "KESTRO_LIMIT_ACTION"
        << "Block" << true
        << QString::fromUtf8(
               "Kestro: KESTRO_LIMIT_ACTION=Block ist keine Grenzaktion; möglich "
               "sind block und warn.");
}

void UsageRecordTest::unusableSettingEndsTheStart() {
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(bool, german);
    QFETCH(QString, message);
    expectSettingEndsTheStart(kServerIp, kPhonebook, name, value, german, message);
}

void UsageRecordTest::limitOfAnUnlistedEntryIsReported_data() {
    QTest::addColumn<bool>("german");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("English") << false
                             << QStringList{
                                    "Kestro: KESTRO_LIMITS has a limit for 'office', but there is "
                                    "no phonebook entry or profile of that name, only 'Office' "
                                    "(names tell upper and lower case apart); the limit applies "
                                    "only once one named 'office' appears.",
                                    "Kestro: KESTRO_LIMITS has a limit for 'Lab', but there is no "
                                    "phonebook entry or profile of that name; the limit applies "
                                    "only once one appears."};
    QTest::newRow("German")
        << true
        << QStringList{
               QString::fromUtf8("Kestro: KESTRO_LIMITS enthält eine Grenze für 'office', "
                                 "aber es gibt keinen Telefonbucheintrag und kein Profil "
                                 "dieses Namens, nur 'Office' (Namen unterscheiden Groß- "
                                 "und Kleinschreibung); die Grenze gilt erst, wenn einer "
                                 "namens 'office' erscheint."),
               QString::fromUtf8("Kestro: KESTRO_LIMITS enthält eine Grenze für 'Lab', aber "
                                 "es gibt keinen Telefonbucheintrag und kein Profil dieses "
                                 "Namens; die Grenze gilt erst, wenn einer erscheint.")};
}

// A limit for a name the phonebook does not have limits nothing: the server says so at its
// start, and starts.
void UsageRecordTest::limitOfAnUnlistedEntryIsReported() {
    QFETCH(bool, german);
    QFETCH(QStringList, lines);
    const ServedPeer served = startServer(kServerIp, kWatcherIp, [german](KestroProcess& server) {
        server.setPhonebook("Office\t0@0,8192@200\t500\nHome\t0@0,8192@200\t500\n");
        server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"), QStringLiteral("none"));
        server.setEnvironment(QStringLiteral("KESTRO_LIMITS"),
                              QStringLiteral("office=1 GiB, Home=2 GiB, Lab=1 MiB"));
        if (german)
            server.setGerman();
    });
    QVERIFY2(served.ok(), qPrintable(served.error));
    KestroProcess& server = *served.server;
    QVERIFY2(served.peer->expectNothingBeforeReady(kServerIp),
             qPrintable(served.peer->lastError()));
    QCOMPARE(server.errorLines(), lines);
    server.terminate();
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 0);
}

void UsageRecordTest::watcherHearsUsageAndLimitAndConnectIsRefused() {
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const ServedPeer served = startServer(
        kServerIp, kWatcherIp,
        [&state](KestroProcess& server) {
            server.setPhonebook(kPhonebook);
            server.setEnvironment(QStringLiteral("TZ"), QStringLiteral("UTC"));
            server.setEnvironment(QStringLiteral("KESTRO_LIMITS"), QStringLiteral("Office=1000 B"));
            server.setEnvironment(QStringLiteral("KESTRO_USAGE_DB"),
                                  state.filePath(QStringLiteral("usage.sqlite")));
        },
        {}, {kClientIp});
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& watcher = *served.peer;
    KestroProcess& server = *served.server;
    TestPeer client(kClientIp, served.port);
    QVERIFY(client.isBound());
    const auto expectAt = [&server](TestPeer& peer, const QString& text, int timeoutMs) {
        if (peer.expect(text, kServerIp, timeoutMs))
            return true;
        qWarning().noquote() << peer.lastError() << server.transcript();
        return false;
    };

    QVERIFY2(watcher.obtainToken(kServerIp), qPrintable(watcher.lastError()));
    watcher.sendBearing(QStringLiteral("watch"), kServerIp);
    QVERIFY(expectAt(watcher, QStringLiteral("uplink:none"), kDefaultTimeoutMs));

    client.send(QStringLiteral("connect:Office"), kServerIp);
    QVERIFY(
        expectAt(client, QStringLiteral("message:Connecting with 'Office'"), kDefaultTimeoutMs));
    QVERIFY(expectAt(watcher, QStringLiteral("uplink:0:Office"), kDefaultTimeoutMs));
    QVERIFY(expectAt(watcher, QStringLiteral("uplink:8192:Office"), kDefaultTimeoutMs));
    // Seconds online, sent, received (the few bytes since 8192), the month's bytes, the limit.
    const std::optional<Datagram> online = watcher.waitForDatagram();
    QVERIFY(online);
    const QRegularExpressionMatch usage =
        QRegularExpression(QStringLiteral("^online:([0-9]+):([0-9]+):([0-9]+):([0-9]+):1000$"))
            .match(online->text);
    QVERIFY2(usage.hasMatch(), qPrintable(online->text));
    QVERIFY(usage.captured(1).toInt() <= 2);
    QVERIFY(usage.captured(4).toULongLong() ==
            usage.captured(2).toULongLong() + usage.captured(3).toULongLong());
    QVERIFY(usage.captured(4).toULongLong() < 1000);
    while (client.waitForDatagram(500)) {
    }

    // The hang-up (after the dialog's countdown) ends the session: well over 1000 bytes by
    // then, so 100 % (80 % counts as said with it).
    QTest::qWait(2500);
    client.send(QStringLiteral("disconnect"), kServerIp);
    QVERIFY(expectAt(client, QStringLiteral("status:Disconnected"), kHangupTimeoutMs));
    QVERIFY(expectAt(watcher, QStringLiteral("uplink:none"), kDefaultTimeoutMs));
    QVERIFY(expectAt(watcher, QStringLiteral("quotas:100:Office"), kDefaultTimeoutMs));
    QVERIFY2(watcher.expectNothingBeforeReady(kServerIp), qPrintable(watcher.lastError()));

    // The row: the simulation carried 500 bytes a second from 200 ms after the dial until the
    // counters were read just before the hang-up. The server saw the connection a moment after
    // the dial, so the bytes match the row's own times within 50 (0.1 s).
    const QList<Row> rows = recordRows(state.filePath(QStringLiteral("usage.sqlite")));
    QCOMPARE(rows.size(), 1);
    const Row& row = rows.at(0);
    QCOMPARE(row.entry, QStringLiteral("Office"));
    QCOMPARE(row.backend, QStringLiteral("sim"));
    QCOMPARE(row.requester, kClientIp);
    QCOMPARE(row.ending, QStringLiteral("request"));
    QVERIFY(row.endMs >= row.lastSeenMs && row.lastSeenMs > row.startMs);
    const qint64 expected =
        (row.lastSeenMs - row.startMs - kConnectedAfterMs) * kBytesPerSecond / 1000;
    const qint64 bytes = qint64(row.sent + row.received);
    QVERIFY2(bytes >= expected - 1 && bytes <= expected + 50,
             qPrintable(QStringLiteral("%1 bytes, %2 expected").arg(bytes).arg(expected)));
    QCOMPARE(row.received - row.sent, quint64(bytes % 2));

    // The local user was told, in the words of the refusal that follows.
    static const QRegularExpression kNotice(QStringLiteral(
        "^Kestro: 'Office' has used 100 % of its monthly volume \\(([0-9.]+ KiB) of 1000 B\\)$"));
    QString used;
    for (const QString& line : server.errorLines()) {
        if (const QRegularExpressionMatch m = kNotice.match(line); m.hasMatch())
            used = m.captured(1);
    }
    QVERIFY2(!used.isEmpty(), qPrintable(server.transcript()));
    QCOMPARE(used, QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral(" KiB"));

    // Used up: one message, no dial, no dial counted.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const QString until = QDate(today.year(), today.month(), 1).addMonths(1).toString(Qt::ISODate);
    client.send(QStringLiteral("connect:Office"), kServerIp);
    QVERIFY(expectAt(client,
                     QStringLiteral("message:Dial refused: 'Office' has used its monthly volume "
                                    "(%1 of 1000 B) until %2")
                         .arg(used, until),
                     kDefaultTimeoutMs));
    QVERIFY2(client.expectNothingBeforeReady(kServerIp), qPrintable(client.lastError()));
    QVERIFY2(watcher.expectNothingBeforeReady(kServerIp), qPrintable(watcher.lastError()));
}

QTEST_GUILESS_MAIN(UsageRecordTest)
#include "e2e_usage_record.moc"

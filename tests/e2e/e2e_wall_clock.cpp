// A real server whose wall clock passes local midnight, or is set, while it dials: the dial
// lasts as long as it does at noon and connects. The server runs under libfaketime (Debian
// faketime) with its monotonic clock left real; the test moves the wall clock through the
// library's timestamp file, which the server reads again at every clock reading.
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.71");
const QString kPeerIp = QStringLiteral("127.0.0.72");

// Dialing takes four seconds: begun a second before midnight, it ends three seconds after it.
const QByteArray kPhonebook = "Late\t1@0,3@2000,8192@4000\n";

// The lines of a dial of Late that connects.
const QStringList kConnects{"message:Connecting with 'Late'", "status:2", "status:1", "status:3",
                            "status:8192"};

// A server under libfaketime whose wall clock the test sets.
class ClockedServer {
  public:
    ClockedServer() : file_(dir_.filePath(QStringLiteral("faketime.rc"))) {
        setOffsetSeconds(0);
        served_ = startServer(kServerIp, kPeerIp, [this](KestroProcess& server) {
            server.setPhonebook(kPhonebook);
            server.setEnvironment(QStringLiteral("TZ"), QStringLiteral("UTC"));
            server.setEnvironment(QStringLiteral("LD_PRELOAD"), kFaketimeLibrary);
            server.setEnvironment(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), file_);
            server.setEnvironment(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
            server.setEnvironment(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"),
                                  QStringLiteral("1"));
        });
    }

    const ServedPeer& served() const { return served_; }
    TestPeer& peer() { return *served_.peer; }

    // From now on the server's wall clock reads `at` (UTC, which is its local time) and runs on.
    bool setWallClock(const QDateTime& at) {
        return setOffsetSeconds(at.toSecsSinceEpoch() - QDateTime::currentSecsSinceEpoch());
    }
    // Sets the server's wall clock by `seconds` from where it reads now.
    bool stepWallClock(qint64 seconds) { return setOffsetSeconds(offsetSeconds_ + seconds); }

    bool expect(const QString& text) {
        if (served_.peer->expect(text, kServerIp))
            return true;
        qWarning().noquote() << served_.peer->lastError() << served_.server->transcript();
        return false;
    }

  private:
    bool setOffsetSeconds(qint64 seconds) {
        offsetSeconds_ = seconds;
        QFile file(file_);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        return file.write((seconds < 0 ? "" : "+") + QByteArray::number(seconds) + '\n') > 0;
    }

    QTemporaryDir dir_;
    QString file_;
    qint64 offsetSeconds_ = 0;
    ServedPeer served_;
};

// A second before the midnight after today (UTC).
QDateTime secondBeforeMidnight() {
    const QDate tomorrow = QDateTime::currentDateTimeUtc().date().addDays(1);
    return QDateTime(tomorrow, QTime(0, 0), Qt::UTC).addSecs(-1);
}

}  // namespace

class WallClockTest : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void dialBegunBeforeMidnightConnects();
    void dialConnectsWhenTheClockIsSetBack();
};

void WallClockTest::init() {
#ifdef KESTRO_SANITIZED_BINARY
    QSKIP("libfaketime hangs a program built with AddressSanitizer; the plain build runs this");
#endif
    if (!faketimeInstalled())
        QSKIP("libfaketime is missing (Debian package faketime)");
}

void WallClockTest::dialBegunBeforeMidnightConnects() {
    ClockedServer server;
    QVERIFY2(server.served().ok(), qPrintable(server.served().error));
    QVERIFY(server.setWallClock(secondBeforeMidnight()));
    server.peer().send(QStringLiteral("connect:Late"), kServerIp);
    for (const QString& line : kConnects)
        QVERIFY(server.expect(line));
    // Whatever the dial sent after its last state came before this answer.
    server.peer().send(QStringLiteral("ping"), kServerIp);
    QVERIFY(server.expect(QStringLiteral("ready")));
}

void WallClockTest::dialConnectsWhenTheClockIsSetBack() {
    ClockedServer server;
    QVERIFY2(server.served().ok(), qPrintable(server.served().error));
    QVERIFY(server.setWallClock(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)));
    server.peer().send(QStringLiteral("connect:Late"), kServerIp);
    // Set back an hour while the dial is followed, after its first state.
    for (const QString& line : kConnects.first(3))
        QVERIFY(server.expect(line));
    QVERIFY(server.stepWallClock(-3600));
    for (const QString& line : kConnects.mid(3))
        QVERIFY(server.expect(line));
    server.peer().send(QStringLiteral("ping"), kServerIp);
    QVERIFY(server.expect(QStringLiteral("ready")));
}

QTEST_GUILESS_MAIN(WallClockTest)
#include "e2e_wall_clock.moc"

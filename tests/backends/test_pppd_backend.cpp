// What only the pppd backend does: which peer names it offers, how it reads pppd's output and
// the interface, and how it ends its children. A small shell script plays pppd where the fake
// of tests/doubles cannot show the case (overlong lines, SIGTERM ignored, the process id).
#include "backends/pppd_backend.h"
#include "fakes/test_main.h"
#include "platform/real_time_service.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>

using namespace kestro;

namespace {

// Writes its process id to PEERS/NAME.pid, then acts as the peer's name says.
const QByteArray kScript = R"(#!/bin/sh
dir=$(dirname "$0")
echo $$ > "$dir/peers/$2.pid"
case "$2" in
long)
    head -c 100000 /dev/zero | tr '\0' x
    printf '\nSerial connection established.\r\n'
    printf 'Using interface ppp7\n' >&2
    exec sleep 30 ;;
stubborn)
    trap '' TERM
    printf 'Serial connection established.\n' >&2
    while :; do sleep 0.1; done ;;
*)
    printf 'Using interface ppp7\n' >&2
    exec sleep 30 ;;
esac
)";

bool waitUntil(const std::function<bool()>& done, int limitMs) {
    const QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

bool processExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// A peers directory with the peers "long", "stubborn" and "quiet", the script as pppd, and a
// sysfs root.
struct ScriptedPppd {
    ScriptedPppd() {
        const QString root = dir.path();
        QDir().mkpath(root + QStringLiteral("/peers"));
        QDir().mkpath(root + QStringLiteral("/sys/ppp7/statistics"));
        for (const char* name : {"long", "stubborn", "quiet"}) {
            QFile peer(root + QStringLiteral("/peers/") + QLatin1StringView(name));
            peer.open(QIODevice::WriteOnly);
        }
        QFile script(root + QStringLiteral("/pppd"));
        script.open(QIODevice::WriteOnly);
        script.write(kScript);
        script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        script.close();
        config.peersDir = root + QStringLiteral("/peers");
        config.program = root + QStringLiteral("/pppd");
        config.sysfsNet = root + QStringLiteral("/sys");
        backend = std::make_unique<PppdBackend>(time, config);
    }
    pid_t pidOf(const char* peer) const {
        QFile file(config.peersDir + u'/' + QLatin1StringView(peer) + QStringLiteral(".pid"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return static_cast<pid_t>(file.readAll().trimmed().toInt());
    }
    void writeSysfs(const QString& file, const QByteArray& text) const {
        QFile f(config.sysfsNet + QStringLiteral("/ppp7/") + file);
        f.open(QIODevice::WriteOnly);
        f.write(text);
    }
    quint32 dialAndWait(const QByteArray& peer) {
        backend->dial(peer);
        waitUntil([&] { return pidOf(peer.constData()) != 0; }, 10000);
        const auto connections = backend->activeConnections();
        return connections.isEmpty() ? 0 : connections.first().handle;
    }

    QTemporaryDir dir;
    RealTimeService time;
    PppdBackend::Config config;
    std::unique_ptr<PppdBackend> backend;
};

}  // namespace

class PppdBackendTest : public QObject {
    Q_OBJECT

  private slots:
    void peerNames_data();
    void peerNames();
    void exitStatusMeanings_data();
    void exitStatusMeanings();
    void overlongLinesAreCutAndReadingGoesOn();
    void interfaceUpCountsAsConnected();
    void hangUpKillsAChildThatIgnoresSigterm();
    void destructionEndsTheChildren();
};

void PppdBackendTest::peerNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("offered");
    QTest::newRow("plain") << "provider" << true;
    QTest::newRow("spaces and Latin-1") << QStringLiteral("B\u00fcro 2") << true;
    QTest::newRow("255 characters") << QString(255, u'p') << true;
    QTest::newRow("256 characters") << QString(256, u'p') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("hidden") << ".provider" << false;
    QTest::newRow("option-like") << "-provider" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("backup") << "provider~" << false;
    QTest::newRow("dpkg leftover") << "provider.dpkg-dist" << false;
    QTest::newRow("orig") << "provider.orig" << false;
    QTest::newRow("control character") << "pro\tvider" << false;
    QTest::newRow("beyond Latin-1") << QStringLiteral("\u0411\u044e\u0440\u043e") << false;
}

void PppdBackendTest::peerNames() {
    QFETCH(QString, name);
    QFETCH(bool, offered);
    QCOMPARE(PppdBackend::isPeerName(name), offered);
}

void PppdBackendTest::exitStatusMeanings_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("words");
    QTest::newRow("connect script") << 8 << "connect script failed";
    QTest::newRow("modem") << 16 << "modem hung up";
    QTest::newRow("authentication") << 19 << "failed to authenticate ourselves";
    QTest::newRow("signal") << 5 << "SIGTERM";
    QTest::newRow("lock") << 6 << "could not be locked";
    QTest::newRow("undocumented") << 42 << "does not document";
}

void PppdBackendTest::exitStatusMeanings() {
    QFETCH(int, status);
    QFETCH(QString, words);
    QVERIFY(PppdBackend::exitStatusMeaning(status).contains(words));
}

void PppdBackendTest::overlongLinesAreCutAndReadingGoesOn() {
    ScriptedPppd pppd;
    const quint32 handle = pppd.dialAndWait("long");
    QVERIFY(handle != 0);
    QVERIFY(waitUntil([&] { return pppd.backend->connectionState(handle) == 3u; }, 10000));
    // The interface was named on the other stream; its counters are read.
    pppd.writeSysfs(QStringLiteral("statistics/tx_bytes"), "1234\n");
    pppd.writeSysfs(QStringLiteral("statistics/rx_bytes"), "99\n");
    const auto counters = pppd.backend->byteCounters(handle);
    QVERIFY(counters.has_value());
    QCOMPARE(counters->transmitted, 1234u);
    QCOMPARE(counters->received, 99u);
}

void PppdBackendTest::interfaceUpCountsAsConnected() {
    ScriptedPppd pppd;
    const quint32 handle = pppd.dialAndWait("quiet");
    QVERIFY(handle != 0);
    QVERIFY(waitUntil([&] { return pppd.backend->connectionState(handle) == 2u; }, 10000));
    // Real ppp interfaces say "unknown"; that alone is not up.
    pppd.writeSysfs(QStringLiteral("operstate"), "unknown\n");
    QTest::qWait(200);
    QCOMPARE(pppd.backend->connectionState(handle), 2u);
    pppd.writeSysfs(QStringLiteral("operstate"), "up\n");
    QCOMPARE(pppd.backend->connectionState(handle), ConnState::Connected);
    // Counters that cannot be read count as 0.
    const auto counters = pppd.backend->byteCounters(handle);
    QVERIFY(counters.has_value());
    QCOMPARE(counters->transmitted, 0u);
}

void PppdBackendTest::hangUpKillsAChildThatIgnoresSigterm() {
    ScriptedPppd pppd;
    const quint32 handle = pppd.dialAndWait("stubborn");
    QVERIFY(handle != 0);
    const pid_t pid = pppd.pidOf("stubborn");
    QVERIFY(waitUntil([&] { return pppd.backend->connectionState(handle) == 3u; }, 10000));
    pppd.backend->hangUp(handle);
    QVERIFY(pppd.backend->activeConnections().isEmpty());
    QTest::qWait(PppdBackend::kHangUpGraceMs / 2);
    QVERIFY(processExists(pid));
    QVERIFY(waitUntil([&] { return !processExists(pid); }, PppdBackend::kHangUpGraceMs + 5000));
    // Hung up on purpose: no failed dial.
    QCOMPARE(pppd.backend->takeDialFailure("stubborn"), std::nullopt);
}

void PppdBackendTest::destructionEndsTheChildren() {
    ScriptedPppd pppd;
    QVERIFY(pppd.dialAndWait("quiet") != 0);
    QVERIFY(pppd.dialAndWait("stubborn") != 0);
    const pid_t quiet = pppd.pidOf("quiet");
    const pid_t stubborn = pppd.pidOf("stubborn");
    pppd.backend.reset();
    QVERIFY(!processExists(quiet));
    QVERIFY(!processExists(stubborn));
}

KESTRO_TEST_MAIN(PppdBackendTest)
#include "test_pppd_backend.moc"

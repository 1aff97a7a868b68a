// A real server on the pppd backend with Debian's own pppd and a peers directory of the
// test's: the exchanges on the wire, the reason on the server's standard error, and which peer
// file pppd read. This kernel has no PPP (no /dev/ppp), so pppd ends with exit status 4 after
// reading its options and before it opens a device or runs a program; the peers name
// `pty "/bin/true"` as their device all the same, so that nothing real could be touched.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kPppd = QStringLiteral("/usr/sbin/pppd");
const QString kServerIp = QStringLiteral("127.0.0.12");
const QString kPeerIp = QStringLiteral("127.0.0.13");

const QByteArray kIsp = "noauth\npty \"/bin/true\"\n";
// An option pppd does not know: its error names the file pppd read.
const QByteArray kBogus = "noauth\npty \"/bin/true\"\nkestro-bogus-option\n";

constexpr int kFailureTimeoutMs = 20000;

// The processes whose parent is `parent`, zombies included, from /proc/PID/stat.
QList<qint64> childrenOf(qint64 parent) {
    QList<qint64> children;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile stat(it.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "PID (COMM) STATE PPID ..."; COMM may hold spaces and parentheses.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
            children << it.fileName().toLongLong();
    }
    return children;
}

// The processes whose command line mentions `text`.
QStringList commandLinesWith(const QString& text) {
    QStringList found;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile cmdline(it.next() + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' '));
        if (line.contains(text))
            found << line;
    }
    return found;
}

}  // namespace

class RealPppdTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void failedDial_data();
    void failedDial();
    void connectionGoneDuringTheDialHasEnded();

  private:
    QString peersDir() const { return dir_.path() + QStringLiteral("/peers"); }
    // pppd reads the rest of the options of the peer "late" from here: it blocks until the
    // test writes them, so the dial sees pppd running before it ends.
    QString lateOptions() const { return dir_.path() + QStringLiteral("/late-options"); }

    QTemporaryDir dir_;
    ServedPeer served_;
};

void RealPppdTest::initTestCase() {
    if (!QFileInfo(kPppd).isExecutable())
        QSKIP("/usr/sbin/pppd is missing (Debian package ppp)");
    if (::geteuid() != 0)
        QSKIP("the real pppd runs here only for root");
    if (QFile::exists(QStringLiteral("/dev/ppp")))
        QSKIP("/dev/ppp exists: pppd would bring a link up; this test needs a kernel without PPP");
    QVERIFY(dir_.isValid());
    QVERIFY(QDir().mkpath(peersDir()));
    QVERIFY(::mkfifo(QFile::encodeName(lateOptions()).constData(), 0600) == 0);
    const QByteArray late = kIsp + "file " + QFile::encodeName(lateOptions()) + '\n';
    for (const auto& [name, text] :
         {std::pair{"isp", kIsp}, std::pair{"bogus", kBogus}, std::pair{"late", late}}) {
        QFile peer(peersDir() + u'/' + QLatin1StringView(name));
        QVERIFY(peer.open(QIODevice::WriteOnly));
        peer.write(text);
    }
    served_ = startServer(kServerIp, kPeerIp, [this](KestroProcess& server) {
        server.setEnvironment(QStringLiteral("KESTRO_RAS"), QStringLiteral("pppd"));
        server.setEnvironment(QStringLiteral("KESTRO_PPPD"), kPppd);
        server.setEnvironment(QStringLiteral("KESTRO_PPP_PEERS"), peersDir());
        server.setEnvironment(QStringLiteral("KESTRO_SYSFS_NET"), dir_.path());
    });
    QVERIFY2(served_.ok(), qPrintable(served_.error));
}

void RealPppdTest::failedDial_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("reason");  // %1: the peers directory
    // pppd got past the options of this directory's isp: there is no isp in /etc/ppp/peers.
    QTest::newRow("kernel without PPP")
        << "isp"
        << "pppd exit status 4: the kernel does not support PPP (Couldn't open the /dev/ppp "
           "device: No such file or directory)";
    QTest::newRow("the peer file read is the directory's")
        << "bogus"
        << "pppd exit status 2: an error in the options given to pppd (In file %1/bogus: "
           "unrecognized option 'kestro-bogus-option')";
}

void RealPppdTest::failedDial() {
    QFETCH(QString, peer);
    QFETCH(QString, reason);
    if (reason.contains(QLatin1StringView("%1")))
        reason = reason.arg(peersDir());
    TestPeer& client = *served_.peer;
    KestroProcess& server = *served_.server;
    client.send(QStringLiteral("connect:") + peer, kServerIp);
    // The launch (2), pppd running (2), pppd gone with its connection (8193), the result.
    for (const QString& reply :
         {QStringLiteral("message:Connecting with '") + peer + u'\'', QStringLiteral("status:2"),
          QStringLiteral("status:2"), QStringLiteral("status:8193"),
          QStringLiteral("status:Connection failed")}) {
        QVERIFY2(client.expect(reply, kServerIp, kFailureTimeoutMs),
                 qPrintable(client.lastError() + u'\n' + server.transcript()));
    }
    QVERIFY2(server.waitForErrorLine(QStringLiteral("Kestro: Dialing '") + peer +
                                     QStringLiteral("' failed: ") + reason),
             qPrintable(server.transcript()));
    QVERIFY2(client.expectNothingBeforeReady(kServerIp), qPrintable(client.lastError()));
    // pppd has ended and been waited for: no child of the server, no process on this peer.
    QCOMPARE(childrenOf(server.processId()), QList<qint64>());
    QCOMPARE(commandLinesWith(peersDir()), QStringList());
}

void RealPppdTest::connectionGoneDuringTheDialHasEnded() {
    TestPeer& client = *served_.peer;
    KestroProcess& server = *served_.server;
    client.send(QStringLiteral("connect:late"), kServerIp);
    // The launch (2), then pppd running (2): the dial has seen its connection.
    for (const char* reply : {"message:Connecting with 'late'", "status:2", "status:2"}) {
        QVERIFY2(client.expect(QLatin1StringView(reply), kServerIp, kFailureTimeoutMs),
                 qPrintable(client.lastError() + u'\n' + server.transcript()));
    }
    // Now pppd gets the rest of its options, fails on them and ends: its connection leaves the
    // list. The line has ended (8193); it was not a cancelled dial (0).
    int fifo = -1;
    for (int tries = 0; fifo < 0 && tries < 100; ++tries) {
        fifo = ::open(QFile::encodeName(lateOptions()).constData(), O_WRONLY | O_NONBLOCK);
        if (fifo < 0)
            QTest::qWait(50);
    }
    QVERIFY2(fifo >= 0, "pppd never opened its late options");
    const QByteArray option = "kestro-late-option\n";
    QCOMPARE(::write(fifo, option.constData(), static_cast<size_t>(option.size())),
             static_cast<ssize_t>(option.size()));
    ::close(fifo);
    for (const char* reply : {"status:8193", "status:Connection failed"}) {
        QVERIFY2(client.expect(QLatin1StringView(reply), kServerIp, kFailureTimeoutMs),
                 qPrintable(client.lastError() + u'\n' + server.transcript()));
    }
    QVERIFY2(
        server.waitForErrorLine(
            QStringLiteral("Kestro: Dialing 'late' failed: pppd exit status 2: an error in the "
                           "options given to pppd (In file %1: unrecognized option "
                           "'kestro-late-option')")
                .arg(lateOptions())),
        qPrintable(server.transcript()));
    QVERIFY2(client.expectNothingBeforeReady(kServerIp), qPrintable(client.lastError()));
    QCOMPARE(childrenOf(server.processId()), QList<qint64>());
}

QTEST_GUILESS_MAIN(RealPppdTest)
#include "e2e_real_pppd.moc"

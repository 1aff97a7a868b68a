// What only the pppd backend does: which peer names it offers, how it reads pppd's output and
// the interface, and how it ends its children. A small shell script plays pppd where the fake
// of tests/doubles cannot show the case (overlong lines, SIGTERM ignored, the process id).
#include "backends/pppd_backend.h"
#include "fakes/test_main.h"
#include "platform/real_time_service.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>

using namespace kestro;

namespace {

// Writes its process id to PEERS/NAME.pid, then acts as the peer's name says ("stubborn" notes
// each SIGTERM in PEERS/NAME.term and goes on). NAME is the last part of the peer given with
// `call NAME` or `file PATH`. An apostrophe in the script is written as \047: moc takes one on
// its own for the start of a character literal.
const QByteArray kScript = R"(#!/bin/sh
dir=$(dirname "$0")
name=$(basename "$2")
echo $$ > "$dir/peers/$name.pid"
case "$name" in
long)
    head -c 100000 /dev/zero | tr '\0' x
    printf '\nSerial connection established.\r\n'
    printf 'Using interface ppp7\n' >&2
    exec sleep 30 ;;
stubborn)
    trap 'echo TERM > "$dir/peers/$name.term"' TERM
    printf 'Serial connection established.\n' >&2
    while :; do sleep 0.1; done ;;
noppp)
    # What pppd 2.4.9 prints when the kernel has no PPP.
    printf "Couldn\047t open the /dev/ppp device: No such file or directory\n" >&2
    printf '%s: You need to create the /dev/ppp device node by\n' "$0" >&2
    printf 'executing the following command as root:\n\tmknod /dev/ppp c 108 0\n\n' >&2
    exit 4 ;;
badopt)
    printf "%s: In file %s: unrecognized option 'bogus'\n" "$0" "$2" >&2
    exit 2 ;;
lastwins)
    printf 'Could not determine remote IP address: defaulting to 10.64.64.64\n' >&2
    printf 'Connect script failed\nConnection terminated.\n' >&2
    exit 8 ;;
signalled)
    printf 'Terminating on signal 15.\n' >&2
    exit 5 ;;
noeol)
    printf 'Connect script failed' >&2
    exit 8 ;;
wordy)
    printf "Couldn\047t %0300d\n" 0 >&2
    exit 1 ;;
control)
    printf "Can\047t open \033[31mred\n" >&2
    exit 1 ;;
*)
    printf 'Using interface ppp7\n' >&2
    exec sleep 30 ;;
esac
)";
// Tests the condition before the deadline, so success in the last round still counts. qWait runs
// the Qt event loop, without which the backend would not hear of its children's output or exit.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
    const QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

// Signal 0 only asks whether the process can be signalled. Errors other than ESRCH, such as a lack
// of permission, still mean that it exists. A child that has ended but has not been reaped exists
// too, so the tests that wait for false also check that the backend collects its children. The pid
// must be a real one: 0 names the caller's own process group and gives true.
bool processExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// A peers directory with a peer for each case of the script, the script as pppd, and a sysfs
// root.
struct ScriptedPppd {
    // Builds the whole setting on disk before the backend is made, so the backend finds the peers,
    // the program and the sysfs directory in place from its first call on.
    ScriptedPppd() {
        const QString root = dir.path();
        QDir().mkpath(root + QStringLiteral("/peers"));
        QDir().mkpath(root + QStringLiteral("/sys/ppp7/statistics"));
        // The peer files stay empty, because the script goes by the name alone. `quiet` has no
        // case of its own and takes the script's default branch.
        for (const char* name : {"long", "stubborn", "quiet", "noppp", "badopt", "lastwins",
                                 "signalled", "noeol", "wordy", "control"}) {
            QFile peer(root + QStringLiteral("/peers/") + QLatin1StringView(name));
            peer.open(QIODevice::WriteOnly);
        }
        QFile script(root + QStringLiteral("/pppd"));
        script.open(QIODevice::WriteOnly);
        script.write(kScript);
        // Takes away the write permission while the file is open. That does not affect the open
        // descriptor, so the buffered script still reaches the disk.
        script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        // Must happen before the first dial: Linux refuses to execute a file that is still open
        // for writing.
        script.close();
        config.peersDir = root + QStringLiteral("/peers");
        config.program = root + QStringLiteral("/pppd");
        config.sysfsNet = root + QStringLiteral("/sys");
        backend = std::make_unique<PppdBackend>(time, config);
    }
    // Gives 0 while there is no pid yet. That covers both a missing file and one that the shell
    // has created but not yet written, since empty text converts to 0, so callers can simply poll
    // for a nonzero value.
    pid_t pidOf(const char* peer) const {
        QFile file(config.peersDir + u'/' + QLatin1StringView(peer) + QStringLiteral(".pid"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return static_cast<pid_t>(file.readAll().trimmed().toInt());
    }
    // Where a peer's script notes the SIGTERM it got and ignored.
    QString termMarkOf(const char* peer) const {
        return config.peersDir + u'/' + QLatin1StringView(peer) + QStringLiteral(".term");
    }
    // Replaces the file's former content. The text is on disk when the function returns, because
    // QFile flushes and closes at the end of the scope; the next query of the backend can read it
    // at once.
    void writeSysfs(const QString& file, const QByteArray& text) const {
        QFile f(config.sysfsNet + QStringLiteral("/ppp7/") + file);
        f.open(QIODevice::WriteOnly);
        f.write(text);
    }
    // Returns once the script has written its pid, which shows that the child runs, not that its
    // output has been read. The handle is that of the first connection listed, so it belongs to
    // `peer` only if nothing else is up; 0 means that nothing is listed.
    quint32 dialAndWait(const QByteArray& peer) {
        backend->dial(peer);
        waitUntil([&] { return pidOf(peer.constData()) != 0; }, 10000);
        const auto connections = backend->activeConnections();
        return connections.isEmpty() ? 0 : connections.first().handle;
    }

    // The order matters for destruction, which goes from the bottom up: the backend ends its
    // children while the clock, the configuration and the directory they write to still exist. The
    // directory is removed last.
    QTemporaryDir dir;
    RealTimeService time;
    PppdBackend::Config config;
    std::unique_ptr<PppdBackend> backend;
};

}  // namespace

// The first three tables call static functions and start no process. The other tests keep their
// backend in a local variable, so a QVERIFY that leaves early still destroys it and ends its
// children; that is why there is no init or cleanup.
class PppdBackendTest : public QObject {
    Q_OBJECT

  private slots:
    void peerNames_data();
    void peerNames();
    void exitStatusMeanings_data();
    void exitStatusMeanings();
    void errorLines_data();
    void errorLines();
    void failureReasonQuotesPppd_data();
    void failureReasonQuotesPppd();
    void peerFileOfTheDial_data();
    void peerFileOfTheDial();
    void overlongLinesAreCutAndReadingGoesOn();
    void interfaceUpCountsAsConnected();
    void hangUpKillsAChildThatIgnoresSigterm();
    void destructionEndsTheChildren();
};

void PppdBackendTest::peerNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("offered");
    QTest::newRow("plain") << "provider" << true;
    // Latin-1 is the limit, not ASCII: the u with two dots fits in one byte, the Cyrillic name in
    // the last row does not.
    QTest::newRow("spaces and Latin-1") << QStringLiteral("B\u00fcro 2") << true;
    // The boundary pair: 255 characters are the most that is accepted, one more is refused.
    QTest::newRow("255 characters") << QString(255, u'p') << true;
    QTest::newRow("256 characters") << QString(256, u'p') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("hidden") << ".provider" << false;
    QTest::newRow("option-like") << "-provider" << false;
    QTest::newRow("slash") << "a/b" << false;
    // This row and the next two are leftovers of editors and package tools: such files lie in the
    // same directory but are no peers to offer.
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
    // A status without a meaning still gets a text, so the reason of a failed dial is never blank.
    QTest::newRow("undocumented") << 42 << "does not document";
}

void PppdBackendTest::exitStatusMeanings() {
    QFETCH(int, status);
    QFETCH(QString, words);
    // Only the key words are compared, so the sentences around them can change without touching
    // this table.
    QVERIFY(PppdBackend::exitStatusMeaning(status).contains(words));
}

void PppdBackendTest::errorLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("error");  // empty: no error line
    const QString pppd = QStringLiteral("/usr/sbin/pppd");
    // The empty string stands for "no error line"; the test turns it into nullopt before
    // comparing, which keeps the column a plain QString.
    const QString none;
    // What pppd 2.4.9 prints, without and with the program's name before it.
    QTest::newRow("kernel without PPP")
        << QByteArray("Couldn't open the /dev/ppp device: No such file or directory") << pppd
        << "Couldn't open the /dev/ppp device: No such file or directory";
    // The program's name, the colon and the blank are cut off. What follows is kept whole, further
    // colons included.
    QTest::newRow("unknown option in a file")
        << QByteArray("/usr/sbin/pppd: In file /tmp/p/isp: unrecognized option 'bogus'") << pppd
        << "In file /tmp/p/isp: unrecognized option 'bogus'";
    QTest::newRow("privileged option")
        << QByteArray("/usr/sbin/pppd: using the noauth option requires root privilege") << pppd
        << "using the noauth option requires root privilege";
    // The bare name is cut off as well, although the program was started by its full path.
    QTest::newRow("no device") << QByteArray("pppd: no device specified and stdin is not a tty")
                               << pppd << "no device specified and stdin is not a tty";
    // The path has a blank in it, so the prefix cannot be found by splitting the line at the first
    // blank.
    QTest::newRow("started as another path")
        << QByteArray("/opt/dial up/pppd-2: Can't open options file x: Permission denied")
        << "/opt/dial up/pppd-2"
        << "Can't open options file x: Permission denied";
    // The name in the line is not the one that was started. The prefix is still recognised as
    // pppd's, so comparing with `program` alone would not do.
    QTest::newRow("started through a wrapper")
        << QByteArray("/usr/sbin/pppd: Couldn't load plugin x") << "/opt/wrapper"
        << "Couldn't load plugin x";
    QTest::newRow("connect script")
        << QByteArray("Connect script failed") << pppd << "Connect script failed";
    // The counterpart of the rows above: a word before a colon is not always the program's name,
    // and here it says which protocol timed out.
    QTest::newRow("protocol prefix stays") << QByteArray("LCP: timeout sending Config-Requests")
                                           << pppd << "LCP: timeout sending Config-Requests";
    QTest::newRow("echo requests")
        << QByteArray("No response to 4 echo-requests") << pppd << "No response to 4 echo-requests";
    // Advice after an error, progress, statistics and packet traces.
    QTest::newRow("advice") << QByteArray(
                                   "/usr/sbin/pppd: You need to create the /dev/ppp device node by")
                            << pppd << none;
    // These lines follow an error. If they counted as errors themselves, they would take its
    // place, since the last error line is the one quoted.
    QTest::newRow("advice, second line")
        << QByteArray("executing the following command as root:") << pppd << none;
    QTest::newRow("advice, indented") << QByteArray("\tmknod /dev/ppp c 108 0") << pppd << none;
    QTest::newRow("empty") << QByteArray() << pppd << none;
    // Begins with the program's name but has no colon after it: neither a prefix to cut off nor an
    // error.
    QTest::newRow("started") << QByteArray("pppd 2.4.9 started by root, uid 0") << pppd << none;
    QTest::newRow("serial") << QByteArray("Serial connection established.") << pppd << none;
    QTest::newRow("interface") << QByteArray("Using interface ppp0") << pppd << none;
    QTest::newRow("connect") << QByteArray("Connect: ppp0 <--> /dev/ttyS0") << pppd << none;
    QTest::newRow("authenticated") << QByteArray("PAP authentication succeeded") << pppd << none;
    QTest::newRow("address") << QByteArray("local  IP address 10.0.0.2") << pppd << none;
    QTest::newRow("signal") << QByteArray("Terminating on signal 15.") << pppd << none;
    QTest::newRow("totals") << QByteArray("Sent 1234 bytes, received 99 bytes.") << pppd << none;
    QTest::newRow("terminated") << QByteArray("Connection terminated.") << pppd << none;
    // The trace quotes a sentence that would be an error on its own. A search for the words
    // anywhere in the line would be fooled by it.
    QTest::newRow("packet trace")
        << QByteArray("sent [LCP TermReq id=0x2 \"Failed to authenticate ourselves to peer\"]")
        << pppd << none;
}

void PppdBackendTest::errorLines() {
    QFETCH(QByteArray, line);
    QFETCH(QString, program);
    QFETCH(QString, error);
    QCOMPARE(PppdBackend::errorText(line, program),
             error.isEmpty() ? std::nullopt : std::optional<QString>(error));
}

void PppdBackendTest::failureReasonQuotesPppd_data() {
    QTest::addColumn<QByteArray>("peer");
    QTest::addColumn<QString>("reason");  // %1: the peers directory
    // The script prints the error first, then three lines of advice and an empty one. The quote
    // must still be the first line.
    QTest::newRow("kernel without PPP, advice after the error")
        << QByteArray("noppp")
        << "pppd exit status 4: the kernel does not support PPP (Couldn't open the /dev/ppp "
           "device: No such file or directory)";
    // The peers directory is not pppd's own, so the script is started with `file PATH`, and the
    // path it prints is the full one of the peer file.
    QTest::newRow("option error after the program's name")
        << QByteArray("badopt")
        << "pppd exit status 2: an error in the options given to pppd (In file %1/badopt: "
           "unrecognized option 'bogus')";
    // Two lines count as errors, the remote address and the connect script, and the later one is
    // quoted. "Connection terminated." comes after both but is no error, so it does not displace
    // them.
    QTest::newRow("the last error line")
        << QByteArray("lastwins")
        << "pppd exit status 8: the connect script failed (Connect script failed)";
    // Without an error line the text ends with the meaning of the status; no empty parentheses
    // follow.
    QTest::newRow("no error line")
        << QByteArray("signalled")
        << "pppd exit status 5: pppd was terminated by SIGINT, SIGTERM or SIGHUP";
    // The output ends without a line feed, so what is left in the buffer when the child exits has
    // to be read as a line too.
    QTest::newRow("last line without its end")
        << QByteArray("noeol")
        << "pppd exit status 8: the connect script failed (Connect script failed)";
    // The script prints "Couldn't " and 300 zeros, 309 characters in all. The first 9 of the
    // allowed kMaxQuotedErrorChars go to the word and its blank, the rest to zeros, and then come
    // the three dots, which are not counted in the limit.
    QTest::newRow("overlong line")
        << QByteArray("wordy")
        << "pppd exit status 1: an immediately fatal error occurred (Couldn't " +
               QString(PppdBackend::kMaxQuotedErrorChars - 9, u'0') + "...)";
    // Escaped once, by the console or shown as plain text by a box.
    QTest::newRow("control characters as pppd wrote them")
        << QByteArray("control")
        << QStringLiteral(
               "pppd exit status 1: an immediately fatal error occurred (Can't open "
               "\x1b[31mred)");
}

void PppdBackendTest::failureReasonQuotesPppd() {
    QFETCH(QByteArray, peer);
    QFETCH(QString, reason);
    ScriptedPppd pppd;
    pppd.backend->dial(peer);
    std::optional<QString> failure;
    QVERIFY(waitUntil(
        [&] {
            // Taking the failure removes it from the backend, so the value is stored for the
            // comparison after the wait.
            failure = pppd.backend->takeDialFailure(peer);
            return failure.has_value();
        },
        10000));
    // arg() is used only where the text has a %1, because Qt warns about an argument without a
    // place marker.
    QCOMPARE(*failure,
             reason.contains(QLatin1StringView("%1")) ? reason.arg(pppd.config.peersDir) : reason);
}

// The fake pppd with a peer Office in the peers directory and another Office in the directory
// that the fake's `call` reads; each logs the argument vector and the file it opened.
void PppdBackendTest::peerFileOfTheDial_data() {
    QTest::addColumn<QString>("peersDir");        // below the temporary root
    QTest::addColumn<QString>("systemPeersDir");  // below the temporary root
    QTest::addColumn<bool>("byCall");
    QTest::newRow("pppd's own directory") << "peers"
                                          << "peers" << true;
    // What counts is the directory, not its spelling: `link` points to `peers`, so the peer is one
    // that pppd finds by `call`. The next row does the same with a redundant path.
    QTest::newRow("pppd's own directory through a link") << "link"
                                                         << "peers" << true;
    QTest::newRow("pppd's own directory, spelled otherwise") << "peers/./"
                                                             << "peers" << true;
    QTest::newRow("another directory") << "peers"
                                       << "system" << false;
    // A missing directory cannot be the same as the peers directory, so the peer is passed by its
    // path.
    QTest::newRow("pppd's own directory missing") << "peers"
                                                  << "nonexistent" << false;
}

void PppdBackendTest::peerFileOfTheDial() {
    QFETCH(QString, peersDir);
    QFETCH(QString, systemPeersDir);
    QFETCH(bool, byCall);
    if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
        QSKIP("the fake pppd needs /usr/bin/python3");
    QTemporaryDir dir;
    const QString root = dir.path();
    for (const char* sub : {"peers", "system", "sys"})
        QVERIFY(QDir().mkpath(root + u'/' + QLatin1StringView(sub)));
    // The link is made for every row but used only by the one whose peersDir is `link`.
    QVERIFY(QFile::link(root + QStringLiteral("/peers"), root + QStringLiteral("/link")));
    const auto writePeer = [&](const QString& path, const QByteArray& text) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    // The two files of the same name fail in different ways, so the reason reported tells which of
    // them the fake has read.
    writePeer(root + QStringLiteral("/peers/Office"), "# fake: connect-fail\n# fake: delay 0\n");
    writePeer(root + QStringLiteral("/system/Office"), "# fake: auth-fail\n# fake: delay 0\n");

    RealTimeService time;
    PppdBackend::Config config;
    config.peersDir = root + u'/' + peersDir;
    config.systemPeersDir = root + u'/' + systemPeersDir;
    config.program = QStringLiteral(KESTRO_FAKE_PPPD);
    config.sysfsNet = root + QStringLiteral("/sys");
    // The environment has to be set before the dial, since the child gets its copy when it is
    // started.
    qputenv("FAKE_PPPD_PEERS", config.systemPeersDir.toLocal8Bit());
    qputenv("FAKE_PPPD_ARGS_LOG", (root + QStringLiteral("/args")).toLocal8Bit());
    qputenv("FAKE_PPPD_OPENED_LOG", (root + QStringLiteral("/opened")).toLocal8Bit());
    PppdBackend backend(time, config);
    backend.dial("Office");
    std::optional<QString> failure;
    QVERIFY(waitUntil(
        [&] {
            failure = backend.takeDialFailure("Office");
            return failure.has_value();
        },
        10000));
    // Taken back as soon as the fake has finished, so that children of later tests do not write to
    // logs of this one.
    qunsetenv("FAKE_PPPD_ARGS_LOG");
    qunsetenv("FAKE_PPPD_OPENED_LOG");

    // The peer of the peers directory, never its namesake in pppd's own directory.
    QCOMPARE(*failure, QStringLiteral("pppd exit status 8: the connect script failed "
                                      "(Connect script failed)"));
    QFile opened(root + QStringLiteral("/opened"));
    QVERIFY(opened.open(QIODevice::ReadOnly));
    // The paths are resolved before the comparison, because the fake may have opened the file
    // through the link or with `./` in its name.
    QCOMPARE(QFileInfo(QString::fromLocal8Bit(opened.readAll().trimmed())).canonicalFilePath(),
             QFileInfo(root + QStringLiteral("/peers/Office")).canonicalFilePath());
    QFile args(root + QStringLiteral("/args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QStringList argv;
    for (const auto& value : QJsonDocument::fromJson(args.readAll()).array())
        argv << value.toString();
    // The `file` form is expected only in rows whose peersDir is `peers`, so the path can be
    // written out here.
    const QStringList peer =
        byCall ? QStringList{QStringLiteral("call"), QStringLiteral("Office")}
               : QStringList{QStringLiteral("file"), root + QStringLiteral("/peers/Office")};
    // `nodetach` keeps pppd in the foreground as the backend's child, whose exit can then be
    // noticed; `logfd 2` sends its messages to stderr, where the backend reads them.
    const QStringList tail{QStringLiteral("nodetach"), QStringLiteral("logfd"),
                           QStringLiteral("2")};
    // The whole vector is compared, the program included, so an additional or misplaced argument
    // fails as well.
    QCOMPARE(argv, QStringList(QStringLiteral(KESTRO_FAKE_PPPD)) + peer + tail);
}

void PppdBackendTest::overlongLinesAreCutAndReadingGoesOn() {
    ScriptedPppd pppd;
    const quint32 handle = pppd.dialAndWait("long");
    QVERIFY(handle != 0);
    // State 3 can only come from "Serial connection established.", which the script prints after
    // 100000 characters without a line feed. Reaching it shows that the overlong line was dropped
    // and the next one read properly, its carriage return included.
    QVERIFY(waitUntil([&] { return pppd.backend->connectionState(handle) == 3u; }, 10000));
    // The interface was named on the other stream; its counters are read.
    pppd.writeSysfs(QStringLiteral("statistics/tx_bytes"), "1234\n");
    pppd.writeSysfs(QStringLiteral("statistics/rx_bytes"), "99\n");
    const auto counters = pppd.backend->byteCounters(handle);
    QVERIFY(counters.has_value());
    // The files end in a line feed, as in the real sysfs, and the numbers must be read in spite of
    // it.
    QCOMPARE(counters->transmitted, 1234u);
    QCOMPARE(counters->received, 99u);
}

void PppdBackendTest::interfaceUpCountsAsConnected() {
    ScriptedPppd pppd;
    const quint32 handle = pppd.dialAndWait("quiet");
    QVERIFY(handle != 0);
    // This peer never reports a serial connection, so the state stays at 2 until the interface is
    // up.
    QVERIFY(waitUntil([&] { return pppd.backend->connectionState(handle) == 2u; }, 10000));
    // Once pppd has named the interface, each query reads its operstate.
    QVERIFY(waitUntil(
        [&] { return pppd.backend->uplinkInterfaces() == QStringList{QStringLiteral("ppp7")}; },
        10000));
    // Real ppp interfaces say "unknown"; that alone is not up.
    pppd.writeSysfs(QStringLiteral("operstate"), "unknown\n");
    QCOMPARE(pppd.backend->connectionState(handle), 2u);
    // No event loop runs between the write and the query: the state changes because
    // connectionState reads the file anew, not because of a signal.
    pppd.writeSysfs(QStringLiteral("operstate"), "up\n");
    QCOMPARE(pppd.backend->connectionState(handle), ConnState::Connected);
    // Counters that cannot be read count as 0.
    const auto counters = pppd.backend->byteCounters(handle);
    // The constructor made the statistics directory but no files in it. For a listed connection
    // the counters are then 0; nullopt is not the answer here.
    QVERIFY(counters.has_value());
    QCOMPARE(counters->transmitted, 0u);
}

void PppdBackendTest::hangUpKillsAChildThatIgnoresSigterm() {
    ScriptedPppd pppd;
    const quint32 handle = pppd.dialAndWait("stubborn");
    QVERIFY(handle != 0);
    // Read before the hang-up: afterwards the backend no longer lists the child, and the pid is
    // the only way to follow it.
    const pid_t pid = pppd.pidOf("stubborn");
    // The script sets its trap before it prints the line that leads to state 3. Waiting for that
    // state makes sure that SIGTERM does not arrive while it would still end the shell.
    QVERIFY(waitUntil([&] { return pppd.backend->connectionState(handle) == 3u; }, 10000));
    pppd.backend->hangUp(handle);
    // The entry goes at once although the process lives on; the backend has to keep track of the
    // child apart from its list.
    QVERIFY(pppd.backend->activeConnections().isEmpty());
    // The child got SIGTERM, said so and lives on until the grace is over.
    QVERIFY(waitUntil([&] { return QFile::exists(pppd.termMarkOf("stubborn")); },
                      PppdBackend::kHangUpGraceMs));
    QVERIFY(processExists(pid));
    // The kill comes only after the grace, so the limit is the grace plus five seconds for the
    // child to end and be reaped. The event loop in waitUntil has to run for that.
    QVERIFY(waitUntil([&] { return !processExists(pid); }, PppdBackend::kHangUpGraceMs + 5000));
    // Hung up on purpose: no failed dial.
    QCOMPARE(pppd.backend->takeDialFailure("stubborn"), std::nullopt);
}

void PppdBackendTest::destructionEndsTheChildren() {
    ScriptedPppd pppd;
    QVERIFY(pppd.dialAndWait("quiet") != 0);
    QVERIFY(pppd.dialAndWait("stubborn") != 0);
    // `quiet` ends in an exec, which keeps the process id, so the number written by the shell is
    // now that of the sleep.
    const pid_t quiet = pppd.pidOf("quiet");
    const pid_t stubborn = pppd.pidOf("stubborn");
    // The checks follow at once, with no event loop in between. The destructor itself must
    // therefore end both children, including the one that ignores SIGTERM, and wait until they are
    // reaped.
    pppd.backend.reset();
    QVERIFY(!processExists(quiet));
    QVERIFY(!processExists(stubborn));
}

KESTRO_TEST_MAIN(PppdBackendTest)
#include "test_pppd_backend.moc"

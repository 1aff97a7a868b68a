/*
 * Picks a UDP port, runs the program under test in an environment of its own and plays its network
 * counterpart, in clear or over DTLS. Control stays in one thread: the wait loops turn the Qt
 * event loop, which collects child output into lines and lets a TestPeer answer pings meanwhile. A
 * run goes in the order startServer() shows: pick a port, configure, start, bind the peer, ping
 * until answered. Arrivals are queued, and the checks consume them and leave the reason for a
 * failure in lastError_. SecurePeer instead moves its traffic while its own wait methods run.
 */
#include "e2e/harness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDtls>
#include <QFile>
#include <QFileDevice>
#include <QNetworkDatagram>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QTest>

#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace e2e {

namespace {

// Mode 0700; a directory needs the execute bit so that its owner can enter it.
constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// mkpath() also succeeds on an existing directory, so its mode is then set just like that of a new
// one.
bool makePrivateDir(const QString& path) {
    return QDir().mkpath(path) && QFile::setPermissions(path, kOwnerOnly);
}

QString describe(const Datagram& d) {
    return QStringLiteral("\"%1\" from %2:%3").arg(d.text, d.sender).arg(d.senderPort);
}

}  // namespace

quint16 freePort(const QStringList& addresses) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0))
            continue;
        const quint16 port = probe.localPort();
        probe.close();
        // Keeps the sockets bound until the round ends, so the port is known to be free on the
        // whole list at the same moment. They close on return, which leaves the port to whoever
        // binds it next.
        std::vector<std::unique_ptr<QUdpSocket>> holders;
        bool allFree = true;
        for (const QString& address : addresses) {
            auto socket = std::make_unique<QUdpSocket>();
            if (!socket->bind(QHostAddress(address), port, QUdpSocket::DontShareAddress)) {
                allFree = false;
                break;
            }
            holders.push_back(std::move(socket));
        }
        if (allFree)
            return port;
    }
    return 0;
}

// Tests by binding, and the probe lets go of the port on return. A bind that fails for another
// reason, such as an address this host does not have, also gives false.
bool portIsFree(const QString& address, quint16 port) {
    QUdpSocket probe;
    return probe.bind(QHostAddress(address), port, QUdpSocket::DontShareAddress);
}

bool faketimeInstalled() {
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        if (QFile::exists(QString::fromLatin1(dir) + QStringLiteral("/faketime/libfaketime.so.1")))
            return true;
    }
    return false;
}

// Settled at build time when KESTRO_SANITIZED_BINARY is defined: the answer is then false even
// with the library present.
bool faketimeUsable() {
#ifdef KESTRO_SANITIZED_BINARY
    return false;
#else
    return faketimeInstalled();
#endif
}

// ---- TestPeer ----

TestPeer::TestPeer(const QString& address, quint16 port) : address_(address), port_(port) {
    // A failed bind is not reported here; the caller has to ask isBound() before relying on the
    // peer.
    bound_ = socket_.bind(QHostAddress(address), port, QUdpSocket::DontShareAddress);
    // Draining on readyRead is what answers a server's ping while the test waits for something
    // else, such as a line of output.
    QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] { drainSocket(); });
}

void TestPeer::send(const QString& text, const QString& to) {
    sendTo(text, to, port_);
}

void TestPeer::sendTo(const QString& text, const QString& to, quint16 port) {
    if (text.startsWith(QLatin1String("connect")) || text.startsWith(QLatin1String("disconn")))
        serversAsked_.insert(to);
    socket_.writeDatagram(text.toLatin1(), QHostAddress(to), port);
}

// Runs from readyRead and from readPending(); both feed the one inbox, so arrival order is kept
// whichever comes first.
void TestPeer::drainSocket() {
    while (socket_.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_.receiveDatagram();
        Datagram d;
        d.text = QString::fromLatin1(datagram.data());
        d.sender = datagram.senderAddress().toString();
        d.senderPort = static_cast<quint16>(datagram.senderPort());
        // A ping from a server this peer has not asked goes to the inbox like other datagrams,
        // where it makes the next expectation fail.
        if (answersPings_ && d.text == QLatin1String("ping") && serversAsked_.contains(d.sender)) {
            // The answer goes to the port the ping came from, which need not be the shared one.
            socket_.writeDatagram("ready", datagram.senderAddress(), d.senderPort);
            ++pingsAnswered_;
            continue;
        }
        inbox_.push_back(std::move(d));
    }
}

// Drains first, so a datagram that has arrived is found even if the event loop has not turned
// since.
std::optional<Datagram> TestPeer::readPending() {
    drainSocket();
    if (inbox_.empty())
        return std::nullopt;
    Datagram d = std::move(inbox_.front());
    inbox_.pop_front();
    return d;
}

// Reads before it looks at the deadline, so a timeout of 0 still takes what is already there, and
// something that came during the last pause is not missed.
std::optional<Datagram> TestPeer::waitForDatagram(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (auto d = readPending())
            return d;
        if (deadline.hasExpired())
            return std::nullopt;
        // Keep the event loop turning so that child processes' output is collected meanwhile.
        QTest::qWait(5);
    }
}

// The ping acts as a barrier. The first datagram read must be its answer, so one already in the
// inbox from before the call fails the check too.
bool TestPeer::expectNothingBeforeReady(const QString& to, int timeoutMs) {
    send(QStringLiteral("ping"), to);
    const auto d = waitForDatagram(timeoutMs);
    if (!d) {
        lastError_ = QStringLiteral("no \"ready\" from %1 within %2 ms").arg(to).arg(timeoutMs);
        return false;
    }
    if (d->text != QLatin1String("ready") || d->sender != to || d->senderPort != port_) {
        lastError_ = QStringLiteral("unexpected datagram %1 before \"ready\"").arg(describe(*d));
        return false;
    }
    // What the processes wrote before the answer is in their pipes: take it in too.
    QCoreApplication::processEvents();
    return true;
}

// Does not wait. The unexpected datagram is taken out of the inbox, so a second call looks at the
// one after it.
bool TestPeer::expectNothingQueued() {
    if (const auto d = readPending()) {
        lastError_ = QStringLiteral("unexpected datagram %1").arg(describe(*d));
        return false;
    }
    return true;
}

bool TestPeer::expectNothingWithin(int windowMs) {
    if (const auto d = waitForDatagram(windowMs)) {
        lastError_ = QStringLiteral("unexpected datagram %1").arg(describe(*d));
        return false;
    }
    return true;
}

// Takes one datagram whether it matches or not; after a mismatch it is gone, and lastError_ is
// where it can still be seen.
bool TestPeer::expect(const QString& text, const QString& from, int timeoutMs) {
    const auto d = waitForDatagram(timeoutMs);
    if (!d) {
        lastError_ = QStringLiteral("no datagram within %1 ms, expected \"%2\" from %3")
                         .arg(timeoutMs)
                         .arg(text, from);
        return false;
    }
    if (d->text != text || d->sender != from || d->senderPort != port_) {
        lastError_ = QStringLiteral("got %1, expected \"%2\" from %3:%4")
                         .arg(describe(*d), text, from)
                         .arg(port_);
        return false;
    }
    return true;
}

// Pings again after each 300 ms of silence, since a ping sent before the server has bound its port
// is lost. The deadline is looked at between rounds, so the call can last somewhat longer than
// timeoutMs.
bool TestPeer::waitUntilServing(const QString& to, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        send(QStringLiteral("ping"), to);
        const auto d = waitForDatagram(300);
        if (!d)
            continue;
        if (d->text != QLatin1String("ready") || d->sender != to) {
            lastError_ = QStringLiteral("while waiting for \"ready\": %1").arg(describe(*d));
            return false;
        }
        // Earlier pings may still be answered; those answers must not confuse the test.
        while (const auto late = waitForDatagram(500)) {
            // Each late answer opens a new window of 500 ms, longer than the 300 ms between pings.
            // A successful call therefore ends with half a second of silence and takes at least
            // that long.
            if (late->text != QLatin1String("ready") || late->sender != to) {
                lastError_ = QStringLiteral("while waiting for \"ready\": %1").arg(describe(*late));
                return false;
            }
        }
        return true;
    }
    lastError_ = QStringLiteral("%1 never answered \"ping\"").arg(to);
    return false;
}

// Takes one datagram. On failure token_ keeps its earlier value, so an older token stays in use.
bool TestPeer::obtainToken(const QString& to, int timeoutMs) {
    send(QStringLiteral("verify:"), to);
    const auto d = waitForDatagram(timeoutMs);
    // The token is exactly 11 characters of letters, digits, "_" or "-": "cookie:abcdefghijk"
    // yields "abcdefghijk", while one with 10 characters is refused.
    static const QRegularExpression cookie(QStringLiteral("^cookie:([A-Za-z0-9_-]{11})$"));
    // Without a datagram this is an empty match, so the test below can run and the timeout gets
    // its own message.
    const QRegularExpressionMatch match = d ? cookie.match(d->text) : QRegularExpressionMatch();
    if (!d || !match.hasMatch() || d->sender != to || d->senderPort != port_) {
        lastError_ = d ? QStringLiteral("got %1, expected a cookie from %2").arg(describe(*d), to)
                       : QStringLiteral("no cookie from %1 within %2 ms").arg(to).arg(timeoutMs);
        return false;
    }
    token_ = match.captured(1);
    return true;
}

// With the token "abcdefghijk" and the request "list" this sends "bearer:abcdefghijk:list". Call
// obtainToken() first, as the token is empty until then.
void TestPeer::sendBearing(const QString& request, const QString& to) {
    send(QStringLiteral("bearer:") + token_ + u':' + request, to);
}

// ---- KestroProcess ----

KestroProcess::KestroProcess(quint16 port) : port_(port), home_(std::make_unique<QTemporaryDir>()) {
    // The run's files live below this temporary directory, which is deleted together with the
    // object.
    const QString root = home_->path();
    QFile::setPermissions(root, kOwnerOnly);
    runtimeDir_ = root + QStringLiteral("/run");
    configDir_ = root + QStringLiteral("/config");
    makePrivateDir(runtimeDir_);
    makePrivateDir(configDir_);

    // Both pipes are read as data arrives, which needs a turning event loop; the wait methods
    // provide that.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_,
                     [this] { collect(out_, process_.readAllStandardOutput()); });
    QObject::connect(&process_, &QProcess::readyReadStandardError, &process_,
                     [this] { collect(err_, process_.readAllStandardError()); });
}

// The child must be gone before home_ is deleted, or it could still write into the directory. The
// wait is bounded so that a stuck child cannot hang the test.
KestroProcess::~KestroProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

// Empty contents still produce a file and set KESTRO_PHONEBOOK; without this call the variable is
// left out. A second call replaces the contents.
void KestroProcess::setPhonebook(const QByteArray& contents) {
    phonebookPath_ = home_->path() + QStringLiteral("/phonebook.txt");
    QFile file(phonebookPath_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(contents);
}

void KestroProcess::stopClocks() {
    // Stored as extra variables, so they take effect at the next start() and not in a process
    // already running.
    setEnvironment(QStringLiteral("LD_PRELOAD"), kFaketimeLibrary);
    // An absolute time without "@" stops the clock there; noon keeps clear of midnight.
    setEnvironment(QStringLiteral("FAKETIME"), QStringLiteral("2026-06-15 12:00:00"));
    // The time above is read in the local zone, so a fixed zone makes it the same instant on every
    // host.
    setEnvironment(QStringLiteral("TZ"), QStringLiteral("UTC"));
}

// Writes the file that settingsPath() names and replaces it whole, so other settings stored there
// are lost.
void KestroProcess::setAutoClose(bool on) {
    const QString dir = configDir_ + QStringLiteral("/Kestro");
    makePrivateDir(dir);
    QFile file(dir + QStringLiteral("/Kestro.conf"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(on ? "[Settings]\nAutoClose=1\n" : "[Settings]\nAutoClose=0\n");
}

// Builds the environment from the setup so far; a setter called later has no effect on the running
// child. True means that the program was launched, not that it already serves.
bool KestroProcess::start(const QStringList& arguments) {
    QProcessEnvironment env;  // deliberately empty: nothing leaks in from the test runner
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), home_->path());
    env.insert(QStringLiteral("KESTRO_PORT"), QString::number(port_));
    if (!bind_.isEmpty())
        env.insert(QStringLiteral("KESTRO_BIND"), bind_);
    if (!phonebookPath_.isEmpty())
        env.insert(QStringLiteral("KESTRO_PHONEBOOK"), phonebookPath_);
    // LC_ALL overrides LANG and the single LC_ variables, so the chosen language wins.
    env.insert(QStringLiteral("LANG"), locale_);
    env.insert(QStringLiteral("LC_ALL"), locale_);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The simulation, unless a test chooses a backend.
    env.insert(QStringLiteral("KESTRO_RAS"), QStringLiteral("sim"));
    // Comes last because insert() replaces an existing value: this is how a test overrides a
    // default set above.
    for (auto it = extraEnv_.cbegin(); it != extraEnv_.cend(); ++it)
        env.insert(it.key(), it.value());
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(home_->path());
    if (launcher_.isEmpty()) {
        process_.start(QStringLiteral(KESTRO_BINARY), arguments);
    } else {
        // With the launcher "ip netns exec NAME" the program is "ip" and its arguments are netns,
        // exec, NAME, the binary and then the given arguments. As the launcher execs the binary in
        // its place, the process id and signals concern the binary itself.
        process_.start(launcher_.first(), launcher_.mid(1)
                                              << QStringLiteral(KESTRO_BINARY) << arguments);
    }
    return process_.waitForStarted(kDefaultTimeoutMs);
}

// Cuts the bytes into complete lines and keeps the rest for the next call: "ab\r\ncd" adds the
// line "ab" and leaves "cd" pending. Decoding waits for the whole line, so a UTF-8 character split
// between two reads stays intact.
void KestroProcess::collect(Stream& stream, const QByteArray& bytes) {
    stream.pending += bytes;
    qsizetype newline;
    while ((newline = stream.pending.indexOf('\n')) >= 0) {
        QByteArray line = stream.pending.left(newline);
        stream.pending.remove(0, newline + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        stream.lines << QString::fromUtf8(line);
    }
}

// Skips lines that do not match and moves the cursor past the match. With the lines a, b, c,
// waiting for b puts the cursor at 2, and a later wait for a no longer finds it. A failed wait
// leaves the cursor where it was.
bool KestroProcess::waitFor(Stream& stream, const QString& line, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const qsizetype found = stream.lines.indexOf(line, stream.cursor);
        if (found >= 0) {
            stream.cursor = found + 1;
            return true;
        }
        if (deadline.hasExpired())
            return false;
        if (process_.state() == QProcess::NotRunning) {
            // Nothing more can come; take what is left in the pipes and look once more.
            collect(out_, process_.readAllStandardOutput());
            collect(err_, process_.readAllStandardError());
            for (Stream* s : {&out_, &err_}) {
                // A last line without a newline would stay pending for good, so a newline is added
                // to complete it.
                if (!s->pending.isEmpty())
                    collect(*s, QByteArrayLiteral("\n"));
            }
            const qsizetype last = stream.lines.indexOf(line, stream.cursor);
            if (last >= 0)
                stream.cursor = last + 1;
            return last >= 0;
        }
        QTest::qWait(5);
    }
}

// Stdout and stderr have separate cursors, so these waits say nothing about the order of lines
// across the two streams.
bool KestroProcess::waitForLine(const QString& line, int timeoutMs) {
    return waitFor(out_, line, timeoutMs);
}

bool KestroProcess::waitForErrorLine(const QString& line, int timeoutMs) {
    return waitFor(err_, line, timeoutMs);
}

// Polls instead of blocking in waitForFinished(), so peers in this thread go on answering pings
// while the program shuts down. A final piece of output without a newline stays pending and does
// not appear among the lines.
bool KestroProcess::waitForExit(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (process_.state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    collect(out_, process_.readAllStandardOutput());
    collect(err_, process_.readAllStandardError());
    return true;
}

// A child ended by an unhandled signal counts as crashed and gives -1, not a status of its own.
int KestroProcess::exitCode() const {
    if (process_.state() != QProcess::NotRunning || process_.exitStatus() != QProcess::NormalExit)
        return -1;
    return process_.exitCode();
}

bool KestroProcess::sendSignal(int signal) {
    // Needed beyond the return value: the process id is 0 when nothing runs, and kill() with 0
    // would signal the test runner's own process group.
    if (process_.state() != QProcess::Running)
        return false;
    return ::kill(static_cast<pid_t>(process_.processId()), signal) == 0;
}

QString KestroProcess::transcript() const {
    // Both texts go into one arg() call, so a "%2" printed by the program is not taken for a
    // placeholder.
    return QStringLiteral("\n--- stdout ---\n%1\n--- stderr ---\n%2")
        .arg(out_.lines.join(QLatin1Char('\n')), err_.lines.join(QLatin1Char('\n')));
}

// Stops at the first step that fails and returns what exists by then. Check ok() before using
// server or peer, as either may still be null.
ServedPeer startServer(const QString& serverIp, const QString& peerIp,
                       const std::function<void(KestroProcess&)>& configure,
                       const QStringList& extraArguments, const QStringList& otherAddresses) {
    ServedPeer served;
    // The three sources must name different addresses, because freePort() finds nothing for a
    // repeated one.
    served.port = freePort(QStringList{serverIp, peerIp} + otherAddresses);
    if (served.port == 0) {
        served.error = QStringLiteral("no free port");
        return served;
    }
    served.server = std::make_unique<KestroProcess>(served.port);
    served.server->setBindAddress(serverIp);
    // An empty std::function throws when called, hence the test. The bind address is set before
    // this, so configure can replace it.
    if (configure)
        configure(*served.server);
    if (!served.server->start(QStringList{QStringLiteral("/server")} + extraArguments)) {
        served.error = QStringLiteral("the server did not start");
        return served;
    }
    served.peer = std::make_unique<TestPeer>(peerIp, served.port);
    if (!served.peer->isBound()) {
        served.error = QStringLiteral("the peer could not bind ") + peerIp;
        return served;
    }
    // The server's output is added because a silent server often explains itself there.
    if (!served.peer->waitUntilServing(serverIp))
        served.error = served.peer->lastError() + served.server->transcript();
    return served;
}

// Replaces an existing file. The identity "alice" with the key "00ff" gives the line "alice 00ff".
bool writeKeyFile(const QString& path, const QByteArray& identity, const QByteArray& keyHex) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(identity + ' ' + keyHex + '\n');
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The DTLS client talks to a relay socket on the peer's own address; the relay is what the
// server sees, and it records every datagram on its way out.
struct SecurePeer::Parts {
    QUdpSocket relay;       // at the peer's address and port: the wire
    QUdpSocket dtlsSocket;  // at the peer's address, any port: the client's side of the relay
    QDtls dtls{QSslSocket::SslClientMode};
    // This and serverPort are filled in by handshake(); until then the relay has no destination.
    QHostAddress server;
    quint16 serverPort = 0;
    QByteArray identity;
    QByteArray key;
};

SecurePeer::SecurePeer(const QString& address, quint16 port, const QByteArray& identity,
                       const QByteArray& keyHex)
    : parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    p.identity = identity;
    p.key = QByteArray::fromHex(keyHex);
    // The relay owns the given port, because that is the address the server must see. The client's
    // socket takes a port the kernel picks, which later tells its datagrams from the server's.
    bound_ = p.relay.bind(QHostAddress(address), port, QUdpSocket::DontShareAddress) &&
             p.dtlsSocket.bind(QHostAddress(address), 0);
    QSslConfiguration conf = QSslConfiguration::defaultDtlsConfiguration();
    conf.setProtocol(QSsl::DtlsV1_2);
    // With a pre-shared key there is no certificate to check; knowing the key is what proves each
    // side to the other.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Offering just PSK suites makes the handshake depend on the key, as no certificate-based
    // suite can be agreed on.
    QList<QSslCipher> ciphers;
    for (const char* name :
         {"ECDHE-PSK-CHACHA20-POLY1305", "DHE-PSK-AES256-GCM-SHA384", "DHE-PSK-AES128-GCM-SHA256"})
        ciphers.append(QSslCipher(QString::fromLatin1(name)));
    conf.setCiphers(ciphers);
    p.dtls.setDtlsConfiguration(conf);
    // The client is told that its peer is the relay, not the server, so its records pass through
    // the relay and get recorded.
    p.dtls.setPeer(QHostAddress(address), port);
    // Emitted from within doHandshake(), so the handlers must be connected before the handshake
    // starts.
    QObject::connect(&p.dtls, &QDtls::pskRequired, [this](QSslPreSharedKeyAuthenticator* auth) {
        auth->setIdentity(parts_->identity);
        auth->setPreSharedKey(parts_->key);
    });
    // UDP may lose a datagram of the handshake; handleTimeout() sends the last ones again. The
    // timer behind it needs a turning event loop.
    QObject::connect(&p.dtls, &QDtls::handshakeTimeout,
                     [this] { parts_->dtls.handleTimeout(&parts_->dtlsSocket); });
}

SecurePeer::~SecurePeer() = default;

// Moves the traffic of both sockets, relay first, so that a reply just passed on can be decrypted
// in the same call.
void SecurePeer::readPending() {
    Parts& p = *parts_;
    // Out: from the client's side of the relay to the server, recorded.
    while (p.relay.hasPendingDatagrams()) {
        const QNetworkDatagram d = p.relay.receiveDatagram();
        // The source decides the direction: the client's own port means outgoing, the server's
        // address and port mean incoming. A datagram from elsewhere is dropped.
        if (d.senderAddress() == p.relay.localAddress() &&
            d.senderPort() == p.dtlsSocket.localPort()) {
            sent_.append(d.data());
            p.relay.writeDatagram(d.data(), p.server, p.serverPort);
        } else if (d.senderAddress() == p.server && d.senderPort() == p.serverPort) {
            p.relay.writeDatagram(d.data(), p.relay.localAddress(), p.dtlsSocket.localPort());
        }
    }
    while (p.dtlsSocket.hasPendingDatagrams()) {
        const QByteArray bytes = p.dtlsSocket.receiveDatagram().data();
        // Until the session is encrypted, incoming bytes belong to the handshake. The result is
        // not looked at here; handshake() finds an error through dtlsError().
        if (!p.dtls.isConnectionEncrypted()) {
            p.dtls.doHandshake(&p.dtlsSocket, bytes);
            continue;
        }
        const QByteArray plain = p.dtls.decryptDatagram(&p.dtlsSocket, bytes);
        // An empty result carries no message. It may mean that the server closed the session,
        // which the error code tells, or that the record was discarded.
        if (!plain.isEmpty())
            received_.append(QString::fromLatin1(plain));
        else if (p.dtls.dtlsError() == QDtlsError::RemoteClosedConnectionError)
            closed_ = true;
    }
}

bool SecurePeer::handshake(const QString& serverIp, quint16 serverPort, int timeoutMs) {
    Parts& p = *parts_;
    p.server = QHostAddress(serverIp);
    p.serverPort = serverPort;
    // Sends the first message; the following ones are driven by readPending() in the loop below.
    // The server's address must be set before that, as the relay forwards to it.
    if (!p.dtls.doHandshake(&p.dtlsSocket)) {
        lastError_ = p.dtls.dtlsErrorString();
        return false;
    }
    const QDeadlineTimer deadline(timeoutMs);
    while (!p.dtls.isConnectionEncrypted()) {
        if (p.dtls.dtlsError() != QDtlsError::NoError) {
            lastError_ = QStringLiteral("handshake failed: ") + p.dtls.dtlsErrorString();
            return false;
        }
        if (deadline.hasExpired()) {
            lastError_ = QStringLiteral("handshake not done within %1 ms").arg(timeoutMs);
            return false;
        }
        QTest::qWait(2);
        readPending();
    }
    return true;
}

// The record waits at the relay until a wait method runs readPending(). Until then it has not gone
// to the server and is not in sentOnWire().
void SecurePeer::send(const QString& text) {
    parts_->dtls.writeDatagramEncrypted(&parts_->dtlsSocket, text.toLatin1());
}

// Leaves from the relay at once, so it can overtake a message given to send() just before. It is
// not added to sent_, and it needs the destination set by handshake().
void SecurePeer::sendRaw(const QByteArray& bytes) {
    parts_->relay.writeDatagram(bytes, parts_->server, parts_->serverPort);
}

// Messages come out in the order they were decrypted; those already queued are returned even after
// the server has closed the session.
std::optional<QString> SecurePeer::waitForMessage(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readPending();
        if (!received_.isEmpty())
            return received_.takeFirst();
        if (deadline.hasExpired())
            return std::nullopt;
        QTest::qWait(2);
    }
}

bool SecurePeer::expect(const QString& text, int timeoutMs) {
    const std::optional<QString> message = waitForMessage(timeoutMs);
    if (!message) {
        lastError_ =
            QStringLiteral("no message within %1 ms, expected \"%2\"").arg(timeoutMs).arg(text);
        return false;
    }
    if (*message != text) {
        lastError_ = QStringLiteral("got \"%1\", expected \"%2\"").arg(*message, text);
        return false;
    }
    return true;
}

// Works like the check of the same name in TestPeer, but inside the session: a message still
// queued from earlier also counts as coming first.
bool SecurePeer::expectNothingBeforeReady(int timeoutMs) {
    send(QStringLiteral("ping"));
    const std::optional<QString> message = waitForMessage(timeoutMs);
    if (!message) {
        lastError_ = QStringLiteral("no \"ready\" within %1 ms").arg(timeoutMs);
        return false;
    }
    if (*message != QLatin1String("ready")) {
        lastError_ = QStringLiteral("unexpected message \"%1\" before \"ready\"").arg(*message);
        return false;
    }
    return true;
}

// Messages that arrive during the wait are kept for waitForMessage(). Once seen, the closing is
// remembered, so later calls return true at once.
bool SecurePeer::waitForClosed(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!closed_) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
        readPending();
    }
    return true;
}

// A failing QVERIFY or QCOMPARE returns from this function alone; the calling test goes on with
// its next statement.
void expectSettingEndsTheStart(const QString& serverIp, const QByteArray& phonebook,
                               const QString& name, const QString& value, bool german,
                               const QString& message) {
    const quint16 port = freePort({serverIp});
    QVERIFY(port != 0);
    KestroProcess server(port);
    server.setBindAddress(serverIp);
    server.setPhonebook(phonebook);
    server.setEnvironment(name, value);
    if (german)
        server.setGerman();
    // Holds even though the program is to end soon: start() asks just for the launch, and the
    // refusal shows in the exit status.
    QVERIFY(server.start({QStringLiteral("/server")}));
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 1);
    // Compares the whole list, so an additional line on stderr fails the test as much as a wrong
    // text.
    QCOMPARE(server.errorLines(), QStringList{message});
}

}  // namespace e2e

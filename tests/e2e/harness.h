// Helpers for end-to-end tests: the kestro binary as a child process and a UDP peer that plays
// the other end of the wire. Everything stays on loopback addresses.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace e2e {

inline constexpr int kDefaultTimeoutMs = 10000;  // waiting for something that should come

// A port that is free on every given loopback address, for both the probe and the program.
quint16 freePort(const QStringList& addresses);
// True when nothing holds `port` on `address`, so that nothing can answer there.
bool portIsFree(const QString& address, quint16 port);

// libfaketime as the faketime wrapper loads it; the loader fills in the library directory.
inline const QString kFaketimeLibrary = QStringLiteral("/usr/$LIB/faketime/libfaketime.so.1");
// True when libfaketime (Debian package faketime) is installed.
bool faketimeInstalled();
// True when libfaketime can run the program under test: installed, and the program is not built
// with AddressSanitizer (with which libfaketime hangs it at its start).
bool faketimeUsable();

struct Datagram {
    QString text;
    QString sender;
    quint16 senderPort = 0;
};

// A UDP socket on one loopback address that sends and receives Latin-1 datagrams.
class TestPeer {
  public:
    TestPeer(const QString& address, quint16 port);

    bool isBound() const { return bound_; }
    QString address() const { return address_; }

    // A peer that has sent "connect:" or "disconnect" to a server answers that server's "ping"
    // with "ready" as soon as the event loop turns, whether the test reads or not, as every
    // client answers its server's: a server asks that of a sender before it dials or hangs up
    // for it. The pings do not reach the test. Off, the peer stands for the address a forged
    // sender names, and sees every ping as a datagram.
    void setAnswersPings(bool answers) { answersPings_ = answers; }
    int pingsAnswered() const { return pingsAnswered_; }

    void send(const QString& text, const QString& to);
    // Sends to another port than the shared one.
    void sendTo(const QString& text, const QString& to, quint16 port);
    std::optional<Datagram> waitForDatagram(int timeoutMs = kDefaultTimeoutMs);
    // Sends "ping" to the server `to` and reads until its "ready": true when nothing else came
    // first. A server handles datagrams one at a time, in the order they arrive, so whatever it
    // sends at once for what reached it earlier, from any sender, is sent before that "ready";
    // on loopback it is then queued at its receiver too (see expectNothingQueued()), and the
    // output the processes wrote before is taken in. What a server would send later, on a
    // timer, is not covered.
    bool expectNothingBeforeReady(const QString& to, int timeoutMs = kDefaultTimeoutMs);
    // True when no datagram is waiting at this socket now: after a barrier such as
    // expectNothingBeforeReady() at another socket, or after the only sender has exited.
    bool expectNothingQueued();
    // True when nothing arrives within the window. Only for a silence that no later datagram,
    // line or exit can bound; each caller says why its window is long enough.
    bool expectNothingWithin(int windowMs);
    // True when the next datagram is exactly `text`, sent from `from` at the shared port.
    // On failure lastError() tells what came instead.
    bool expect(const QString& text, const QString& from, int timeoutMs = kDefaultTimeoutMs);
    // Pings `to` until it answers "ready", then swallows late answers to the extra pings.
    bool waitUntilServing(const QString& to, int timeoutMs = kDefaultTimeoutMs);
    // Asks the server `to` for a token ("verify:") and keeps it for bearing(); false, with
    // lastError(), when the next datagram is not exactly "cookie:" + a token from `to`.
    bool obtainToken(const QString& to, int timeoutMs = kDefaultTimeoutMs);
    // Sends `request` ("watch", "list", "unwatch") to `to` with the token, as
    // "bearer:" + token + ":" + request.
    void sendBearing(const QString& request, const QString& to);
    QString token() const { return token_; }

    QString lastError() const { return lastError_; }

  private:
    std::optional<Datagram> readPending();
    // Moves what the socket holds to the inbox, answering the pings of the servers asked.
    void drainSocket();

    QUdpSocket socket_;
    std::deque<Datagram> inbox_;
    QString address_;
    quint16 port_;
    bool bound_ = false;
    QString lastError_;
    QString token_;
    bool answersPings_ = true;
    int pingsAnswered_ = 0;
    QSet<QString> serversAsked_;  // where this peer sent "connect:" or "disconnect"
};

// Writes a key file "IDENTITY HEX" with mode 0600 at `path`; false when it cannot.
bool writeKeyFile(const QString& path, const QByteArray& identity, const QByteArray& keyHex);

// A DTLS 1.2 client with a pre-shared key on one loopback address, written with Qt's DTLS
// classes directly: the other end of a keyed server's secure port. It keeps every datagram it
// sent and received as it went on the wire, for replays and forgeries.
class SecurePeer {
  public:
    SecurePeer(const QString& address, quint16 port, const QByteArray& identity,
               const QByteArray& keyHex);
    ~SecurePeer();
    SecurePeer(const SecurePeer&) = delete;
    SecurePeer& operator=(const SecurePeer&) = delete;

    bool isBound() const { return bound_; }
    // Runs the handshake with `serverIp` at `serverPort`; false, with lastError(), when it
    // fails or does not finish in time.
    bool handshake(const QString& serverIp, quint16 serverPort, int timeoutMs = kDefaultTimeoutMs);
    // One message in one record.
    void send(const QString& text);
    // The next message decrypted from the server's records.
    std::optional<QString> waitForMessage(int timeoutMs = kDefaultTimeoutMs);
    bool expect(const QString& text, int timeoutMs = kDefaultTimeoutMs);
    // Sends "ping" and reads until "ready": true when no other message came first. The server
    // handles a session's records in order, so whatever it sends at once for earlier records
    // comes before that "ready".
    bool expectNothingBeforeReady(int timeoutMs = kDefaultTimeoutMs);
    // True when the server ended the session (close_notify) within the time.
    bool waitForClosed(int timeoutMs = kDefaultTimeoutMs);

    // Sends `bytes` as they are, as one datagram to the server.
    void sendRaw(const QByteArray& bytes);
    // Every datagram sent to the server so far, in order (handshake included).
    const QList<QByteArray>& sentOnWire() const { return sent_; }

    QString lastError() const { return lastError_; }

  private:
    struct Parts;
    void readPending();
    std::unique_ptr<Parts> parts_;
    bool bound_ = false;
    QList<QByteArray> sent_;
    QStringList received_;
    bool closed_ = false;
    QString lastError_;
};

// One run of the kestro binary, headless, with an environment of its own.
class KestroProcess {
  public:
    explicit KestroProcess(quint16 port);
    ~KestroProcess();
    KestroProcess(const KestroProcess&) = delete;
    KestroProcess& operator=(const KestroProcess&) = delete;

    // Setup, before start().
    void setBindAddress(const QString& address) { bind_ = address; }
    void setGerman() { locale_ = QStringLiteral("de_DE.UTF-8"); }
    void setPhonebook(const QByteArray& contents);
    void setAutoClose(bool on);
    // The file of the persisted settings ($XDG_CONFIG_HOME/Kestro/Kestro.conf).
    QString settingsPath() const { return configDir_ + QStringLiteral("/Kestro/Kestro.conf"); }
    // Sets a variable of the copy's environment, replacing the harness's own value (such as
    // KESTRO_RAS, which is "sim" unless set here).
    void setEnvironment(const QString& name, const QString& value) { extraEnv_[name] = value; }
    // Lets this copy find a server started by `other` (same user session).
    void shareRuntimeDirWith(const KestroProcess& other) { runtimeDir_ = other.runtimeDir_; }
    // Starts the binary through `launcher` (a program and its first arguments, such as
    // `ip netns exec NAME`), which must exec it in its place.
    void setLauncher(const QStringList& launcher) { launcher_ = launcher; }
    // Runs the copy with its wall and monotonic clocks stopped at one instant (libfaketime): no
    // wait of its own ever runs out, so whatever ends one is an event, not the time.
    void stopClocks();

    bool start(const QStringList& arguments);

    // Waits for an exact line, searching from just after the line matched last on that stream.
    bool waitForLine(const QString& line, int timeoutMs = kDefaultTimeoutMs);
    bool waitForErrorLine(const QString& line, int timeoutMs = kDefaultTimeoutMs);
    bool waitForExit(int timeoutMs = kDefaultTimeoutMs);
    // Sends SIGTERM, as a service manager or kill does.
    void terminate() { process_.terminate(); }
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    // The process id while running, else 0.
    qint64 processId() const { return process_.processId(); }
    // Exit code of a normal exit; -1 while running or after a crash.
    int exitCode() const;
    // Sends the signal to the running process; false when it is not running.
    bool sendSignal(int signal);

    // The runtime directory of this copy (its XDG_RUNTIME_DIR) and its settings file.
    QString runtimeDir() const { return runtimeDir_; }
    QString settingsFile() const { return configDir_ + QStringLiteral("/Kestro/Kestro.conf"); }

    QStringList outputLines() const { return out_.lines; }
    QStringList errorLines() const { return err_.lines; }
    // Everything seen so far, for failure messages.
    QString transcript() const;

  private:
    struct Stream {
        QByteArray pending;
        QStringList lines;
        qsizetype cursor = 0;
    };
    static void collect(Stream& stream, const QByteArray& bytes);
    bool waitFor(Stream& stream, const QString& line, int timeoutMs);

    QProcess process_;
    quint16 port_;
    QString bind_;
    QString locale_ = QStringLiteral("en_US.UTF-8");
    std::unique_ptr<QTemporaryDir> home_;
    QString runtimeDir_;
    QString configDir_;
    QString phonebookPath_;
    QMap<QString, QString> extraEnv_;
    QStringList launcher_;
    Stream out_;
    Stream err_;
};

// Starts `kestro /server` bound to `serverIp` with `phonebook` and the setting `name`=`value`
// (German texts when `german`), which must end the start: exit status 1 and `message` as the
// only line on stderr. Failures are recorded in the running test.
void expectSettingEndsTheStart(const QString& serverIp, const QByteArray& phonebook,
                               const QString& name, const QString& value, bool german,
                               const QString& message);

// A headless server and a test peer on one free port, the server answering "ping".
struct ServedPeer {
    std::unique_ptr<KestroProcess> server;
    std::unique_ptr<TestPeer> peer;
    quint16 port = 0;
    QString error;  // empty when both are up
    bool ok() const { return error.isEmpty(); }
};

// Starts `kestro /server` (plus `extraArguments`) bound to `serverIp` and a peer on `peerIp`,
// on a port that is free on both and on `otherAddresses`; `configure` sets the server up
// before it starts. Returns once the server has answered the peer's "ping".
ServedPeer startServer(const QString& serverIp, const QString& peerIp,
                       const std::function<void(KestroProcess&)>& configure = {},
                       const QStringList& extraArguments = {},
                       const QStringList& otherAddresses = {});

}  // namespace e2e

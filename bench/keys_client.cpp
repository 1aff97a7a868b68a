// Keyed client for scripts/bench.sh: DTLS 1.2 with a pre-shared key (Qt's QDtls, the cipher
// suites the program offers), one message per record, against a keyed server's secure port.
// Binds LOCAL on a port of the system's choice and talks to TARGET:PORT.
//
//   bench_keys handshake LOCAL TARGET PORT IDENTITY HEX COUNT
//       COUNT handshakes one after another, each from a fresh socket, each ended with
//       close_notify; prints: median_ms p90_ms failed
//   bench_keys rtt LOCAL TARGET PORT IDENTITY HEX COUNT
//       one handshake, then "ping" -> "ready" one at a time; prints: median_us p99_us lost
//   bench_keys flood LOCAL TARGET PORT IDENTITY HEX COUNT WINDOW
//       one handshake, then COUNT "ping" with at most WINDOW unanswered; prints:
//       answers_per_s answered lost
//   bench_keys relayed MS PREFIX CLIENT RELAY UPSTREAM SERVER PORT COMMAND [ARGS...]
//       starts COMMAND, a client at CLIENT:PORT that asks RELAY:PORT, and relays its datagrams
//       from UPSTREAM:PORT to SERVER:PORT and back; prints the ms from just before its start,
//       and from its first datagram, to the first line of its standard output that begins with
//       PREFIX ("none" when none came within MS), then its exit status
#include <QCoreApplication>
#include <QDtls>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWarmUp = 200;

struct Settings {
    QHostAddress local;
    QHostAddress target;
    quint16 port = 0;
    QByteArray identity;
    QByteArray key;
};

// One session with the server: its socket and its DTLS state.
class Session {
  public:
    explicit Session(const Settings& settings) : dtls_(QSslSocket::SslClientMode) {
        QSslConfiguration conf = QSslConfiguration::defaultDtlsConfiguration();
        conf.setProtocol(QSsl::DtlsV1_2);
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        QList<QSslCipher> ciphers;
        for (const char* name : {"ECDHE-PSK-CHACHA20-POLY1305", "DHE-PSK-AES256-GCM-SHA384",
                                 "DHE-PSK-AES128-GCM-SHA256"})
            ciphers.append(QSslCipher(QString::fromLatin1(name)));
        conf.setCiphers(ciphers);
        dtls_.setDtlsConfiguration(conf);
        dtls_.setPeer(settings.target, settings.port);
        const QByteArray identity = settings.identity;
        const QByteArray key = settings.key;
        QObject::connect(&dtls_, &QDtls::pskRequired,
                         [identity, key](QSslPreSharedKeyAuthenticator* auth) {
                             auth->setIdentity(identity);
                             auth->setPreSharedKey(key);
                         });
        bound_ = socket_.bind(settings.local, 0);
    }
    ~Session() {
        if (dtls_.isConnectionEncrypted())
            dtls_.shutdown(&socket_);
    }

    // Runs the handshake to its end; false when it fails or stalls for `timeoutMs`.
    bool handshake(int timeoutMs) {
        if (!bound_ || !dtls_.doHandshake(&socket_))
            return false;
        while (!dtls_.isConnectionEncrypted()) {
            if (dtls_.dtlsError() != QDtlsError::NoError || !socket_.waitForReadyRead(timeoutMs))
                return false;
            while (socket_.hasPendingDatagrams())
                dtls_.doHandshake(&socket_, socket_.receiveDatagram().data());
        }
        return true;
    }

    void send(const QByteArray& message) { dtls_.writeDatagramEncrypted(&socket_, message); }

    // The next message within `timeoutMs`; false on time-out.
    bool receive(QByteArray& message, int timeoutMs) {
        for (;;) {
            if (!socket_.hasPendingDatagrams() && !socket_.waitForReadyRead(timeoutMs))
                return false;
            while (socket_.hasPendingDatagrams()) {
                message = dtls_.decryptDatagram(&socket_, socket_.receiveDatagram().data());
                if (!message.isEmpty())
                    return true;
            }
        }
    }

  private:
    QUdpSocket socket_;
    QDtls dtls_;
    bool bound_ = false;
};

double percentile(std::vector<double>& samples, double q) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1,
                            static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

int handshakes(const Settings& settings, long count) {
    std::vector<double> samples;
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        Session session(settings);
        QElapsedTimer clock;
        clock.start();
        if (!session.handshake(1000)) {
            ++failed;
            continue;
        }
        samples.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    if (samples.empty()) {
        std::printf("none none %ld\n", failed);
        return 1;
    }
    const double median = percentile(samples, 0.5);
    std::printf("%.2f %.2f %ld\n", median, percentile(samples, 0.9), failed);
    return 0;
}

int roundTrips(const Settings& settings, long count) {
    Session session(settings);
    if (!session.handshake(1000)) {
        std::printf("none none %ld\n", count);
        return 1;
    }
    std::vector<double> samples;
    long lost = 0;
    QByteArray message;
    for (long i = 0; i < count + kWarmUp; ++i) {
        QElapsedTimer clock;
        clock.start();
        session.send("ping");
        bool ready = false;
        while (!ready && session.receive(message, 1000))
            ready = message == "ready";
        if (!ready) {
            ++lost;
            continue;
        }
        if (i >= kWarmUp)
            samples.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e3);
    }
    if (samples.empty()) {
        std::printf("none none %ld\n", lost);
        return 1;
    }
    const double median = percentile(samples, 0.5);
    std::printf("%.1f %.1f %ld\n", median, percentile(samples, 0.99), lost);
    return 0;
}

// The same rule as the plain load generator's flood: whatever is unanswered after 200 ms
// without a reply counts as lost.
int flood(const Settings& settings, long count, long window) {
    Session session(settings);
    if (!session.handshake(1000)) {
        std::printf("0 0 %ld\n", count);
        return 1;
    }
    long sent = 0;
    long answered = 0;
    long outstanding = 0;
    long lost = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 lastNs = 0;
    QByteArray message;
    while (answered + lost < count) {
        while (outstanding < window && sent < count) {
            session.send("ping");
            ++sent;
            ++outstanding;
        }
        if (!session.receive(message, 200)) {
            lost += outstanding;
            outstanding = 0;
            continue;
        }
        if (message == "ready" && outstanding > 0) {
            ++answered;
            --outstanding;
            lastNs = clock.nsecsElapsed();
        }
    }
    const double seconds = static_cast<double>(lastNs) / 1e9;
    std::printf("%.0f %ld %ld\n", seconds > 0 ? static_cast<double>(answered) / seconds : 0.0,
                answered, lost);
    return 0;
}

// The client's datagrams pass a relay, which notes when the first one came: the client sends
// to RELAY:PORT, the relay sends on from UPSTREAM:PORT to SERVER:PORT, and the server's answers
// go back the same way.
struct RelayedRun {
    QHostAddress client;
    QHostAddress relay;
    QHostAddress upstream;
    QHostAddress server;
    quint16 port = 0;
};

// Both directions of the relay; `firstDatagramNs` is when the client's first datagram came,
// on `clock`, or -1.
class Relay {
  public:
    Relay(const RelayedRun& run, const QElapsedTimer& clock) : run_(run), clock_(clock) {
        bound_ = toClient_.bind(run.relay, run.port) && toServer_.bind(run.upstream, run.port);
        QObject::connect(&toClient_, &QUdpSocket::readyRead, [this] { fromClient(); });
        QObject::connect(&toServer_, &QUdpSocket::readyRead, [this] { fromServer(); });
    }
    bool bound() const { return bound_; }
    qint64 firstDatagramNs() const { return firstDatagramNs_; }

  private:
    void fromClient() {
        while (toClient_.hasPendingDatagrams()) {
            const QNetworkDatagram d = toClient_.receiveDatagram();
            if (!d.senderAddress().isEqual(run_.client, QHostAddress::ConvertV4MappedToIPv4) ||
                d.senderPort() != run_.port)
                continue;
            if (firstDatagramNs_ < 0)
                firstDatagramNs_ = clock_.nsecsElapsed();
            toServer_.writeDatagram(d.data(), run_.server, run_.port);
        }
    }
    void fromServer() {
        while (toServer_.hasPendingDatagrams()) {
            const QNetworkDatagram d = toServer_.receiveDatagram();
            if (d.senderAddress().isEqual(run_.server, QHostAddress::ConvertV4MappedToIPv4))
                toClient_.writeDatagram(d.data(), run_.client, run_.port);
        }
    }

    const RelayedRun& run_;
    const QElapsedTimer& clock_;
    QUdpSocket toClient_;
    QUdpSocket toServer_;
    bool bound_ = false;
    qint64 firstDatagramNs_ = -1;
};

// Runs the event loop until `process` has ended or `timeoutMs` passed; then it is killed.
void awaitEnd(QProcess& process, int timeoutMs) {
    if (process.state() != QProcess::NotRunning) {
        QEventLoop rest;
        QObject::connect(&process, &QProcess::finished, &rest, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &rest, &QEventLoop::quit);
        rest.exec();
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

QString millis(qint64 ns) {
    return ns < 0 ? QStringLiteral("none") : QString::number(static_cast<double>(ns) / 1e6, 'f', 2);
}

int relayedRun(const RelayedRun& run, int timeoutMs, const QByteArray& prefix,
               const QStringList& command) {
    QElapsedTimer clock;
    const Relay relay(run, clock);
    if (!relay.bound()) {
        std::fprintf(stderr, "relay: cannot bind port %u\n", run.port);
        return 2;
    }
    qint64 answerNs = -1;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        while (answerNs < 0 && process.canReadLine()) {
            if (process.readLine().startsWith(prefix))
                answerNs = clock.nsecsElapsed();
        }
        if (answerNs >= 0)
            loop.quit();
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    clock.start();
    process.start(command.front(), command.mid(1));
    loop.exec();
    // The rest of the run still needs the relay: a keyed client ends its session on the way out.
    awaitEnd(process, 10'000);
    const qint64 first = relay.firstDatagramNs();
    std::printf("%s %s %d\n", qPrintable(millis(answerNs)),
                qPrintable(millis(answerNs < 0 || first < 0 ? -1 : answerNs - first)),
                process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1);
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: bench_keys handshake|rtt LOCAL TARGET PORT IDENTITY HEX COUNT\n"
        "       bench_keys flood LOCAL TARGET PORT IDENTITY HEX COUNT WINDOW\n"
        "       bench_keys relayed MS PREFIX CLIENT RELAY UPSTREAM SERVER PORT COMMAND...\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 9 && args[0] == QLatin1String("relayed")) {
        const RelayedRun run{QHostAddress(args[3]), QHostAddress(args[4]), QHostAddress(args[5]),
                             QHostAddress(args[6]), static_cast<quint16>(args[7].toUInt())};
        return relayedRun(run, args[1].toInt(), args[2].toLatin1(), args.mid(8));
    }
    if (args.size() < 7)
        usage();
    Settings settings;
    settings.local = QHostAddress(args[1]);
    settings.target = QHostAddress(args[2]);
    settings.port = static_cast<quint16>(args[3].toUInt());
    settings.identity = args[4].toLatin1();
    settings.key = QByteArray::fromHex(args[5].toLatin1());
    const long count = args[6].toLong();
    if (settings.local.isNull() || settings.target.isNull() || settings.port == 0 || count <= 0)
        usage();
    if (args[0] == QLatin1String("handshake"))
        return handshakes(settings, count);
    if (args[0] == QLatin1String("rtt"))
        return roundTrips(settings, count);
    if (args[0] == QLatin1String("flood") && args.size() == 8)
        return flood(settings, count, std::max(1L, args[7].toLong()));
    usage();
}

// A keyed server and a DTLS client that nobody here wrote: OpenSSL's s_client, as an
// administrator would use it to check a gateway. Each write on its standard input goes out as
// one record, byte for byte; its standard output is the decrypted bytes of the server's
// records, without separators; with -msg it reports every record it sends on stderr.
#include "e2e/harness.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace e2e;

namespace {

const QByteArray kKeyHex = "58c2e07a19d44b3f8e6a0d27c51b9f3e02a7d6c84e1f5b9032c6a8e4d17f0b25";
const QByteArray kIdentity = "gw-interop";
const QByteArray kWrongKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const QString kServerIp = QStringLiteral("127.0.16.1");
const QString kPlainPeerIp = QStringLiteral("127.0.16.2");
const QString kClientIp = QStringLiteral("127.0.16.3");
const QString kStrangerIp = QStringLiteral("127.0.16.4");
const QString kWrongKeyIp = QStringLiteral("127.0.16.5");
// The server's second address: its ports serve both families.
const QString kServerIpv6 = QStringLiteral("::1");

// The server prefers ECDHE-PSK-CHACHA20-POLY1305: a record carries its message plus a 16-byte
// tag, no explicit nonce.
constexpr int kRecordOverhead = 16;
// A handshake stalled by a wrong key is ended by the server's sweep, every 5 s, once it is
// 10 s old.
constexpr int kStalledHandshakeReportMs = 20000;

// One run of `openssl s_client` against the secure port, from `bindIp`.
class SClient {
  public:
    SClient() {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_,
                         [this] { out_ += process_.readAllStandardOutput(); });
        QObject::connect(&process_, &QProcess::readyReadStandardError, &process_,
                         [this] { err_ += process_.readAllStandardError(); });
    }
    ~SClient() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    SClient(const SClient&) = delete;
    SClient& operator=(const SClient&) = delete;

    bool start(const QString& program, const QString& serverIp, quint16 port, const QString& bindIp,
               const QByteArray& identity, const QByteArray& keyHex) {
        // An IPv6 address in brackets, as s_client reads an address and port.
        const auto withPort = [](const QString& ip, const QString& portText) {
            return (ip.contains(u':') ? u'[' + ip + u']' : ip) + u':' + portText;
        };
        // -quiet leaves only the decrypted bytes on stdout but ignores the end of stdin, so
        // -no_ign_eof follows it; -nocommands keeps a message that starts with Q, R or k from
        // being taken as a command; -msg reports every record on stderr.
        process_.start(
            program,
            {QStringLiteral("s_client"), QStringLiteral("-dtls1_2"), QStringLiteral("-connect"),
             withPort(serverIp, QString::number(port)), QStringLiteral("-bind"),
             withPort(bindIp, QStringLiteral("0")), QStringLiteral("-psk"),
             QString::fromLatin1(keyHex), QStringLiteral("-psk_identity"),
             QString::fromLatin1(identity), QStringLiteral("-quiet"), QStringLiteral("-no_ign_eof"),
             QStringLiteral("-nocommands"), QStringLiteral("-noservername"), QStringLiteral("-msg"),
             QStringLiteral("-msgfile"), QStringLiteral("/dev/stderr")});
        return process_.waitForStarted(kDefaultTimeoutMs);
    }

    // Writes `text` and waits until s_client has sent it; the length of the record's body, or
    // -1 when no record went out. The next write waits for this one: chunks still in the pipe
    // when s_client reads would go out together as one record.
    int send(const QByteArray& text) {
        const qsizetype before = sentRecordLengths().size();
        process_.write(text);
        const QDeadlineTimer deadline(kDefaultTimeoutMs);
        while (sentRecordLengths().size() == before) {
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return -1;
            QTest::qWait(5);
        }
        return sentRecordLengths().at(before);
    }

    // The next `size` bytes that the server sent, or what came within the time.
    QByteArray receive(qsizetype size, int timeoutMs = kDefaultTimeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        while (out_.size() < size && !deadline.hasExpired() &&
               process_.state() != QProcess::NotRunning)
            QTest::qWait(5);
        QByteArray received = out_.left(size);
        out_.remove(0, received.size());
        return received;
    }

    // Ends the session as an administrator would, by ending the input: close_notify, then
    // s_client exits.
    bool finish() {
        process_.closeWriteChannel();
        return waitForExit();
    }
    bool waitForExit(int timeoutMs = kDefaultTimeoutMs) {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(timeoutMs))
            return false;
        out_ += process_.readAllStandardOutput();
        err_ += process_.readAllStandardError();
        return true;
    }
    int exitCode() const {
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    QByteArray pendingOutput() const { return out_; }
    QString transcript() const {
        return QStringLiteral("\n--- s_client stdout ---\n%1\n--- s_client stderr ---\n%2")
            .arg(QString::fromLatin1(out_), QString::fromLatin1(err_));
    }
    bool errorMentions(const QByteArray& text) const { return err_.contains(text); }

  private:
    // From -msg: a record sent is a line ">>> ..." followed by its header in hex, which for
    // application data starts "17 fe fd" and ends with the body's length in two bytes.
    QList<int> sentRecordLengths() const {
        static const QRegularExpression header(
            QStringLiteral(
                "^>>> [^\\n]*\\n\\s+17 fe fd (?:[0-9a-f]{2} ){8}([0-9a-f]{2}) ([0-9a-f]{2})\\s*$"),
            QRegularExpression::MultilineOption);
        QList<int> lengths;
        auto it = header.globalMatch(QString::fromLatin1(err_));
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            lengths << (match.captured(1) + match.captured(2)).toInt(nullptr, 16);
        }
        return lengths;
    }

    QProcess process_;
    QByteArray out_;
    QByteArray err_;
};

}  // namespace

class OpensslTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void exchangeWithTheKey_data();
    void exchangeWithTheKey();
    void unknownIdentityFailsAtOnce();
    void wrongKeyStallsAndIsReported();

  private:
    QString openssl_;
    QTemporaryDir dir_;
    ServedPeer served_;
    quint16 securePort_ = 0;
};

void OpensslTest::initTestCase() {
    openssl_ = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    QVERIFY2(!openssl_.isEmpty(), "openssl is not installed (scripts/deps.sh installs it)");
    const QString keyFile = dir_.filePath(QStringLiteral("gw.key"));
    QVERIFY(writeKeyFile(keyFile, kIdentity, kKeyHex));
    securePort_ = freePort({kServerIp, kServerIpv6});
    QVERIFY(securePort_ != 0);
    served_ = startServer(kServerIp, kPlainPeerIp,
                          [&](KestroProcess& server) {
                              server.setBindAddress(kServerIp + u',' + kServerIpv6);
                              server.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"), keyFile);
                              server.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"),
                                                    QString::number(securePort_));
                          },
                          {}, {kServerIpv6});
    QVERIFY2(served_.ok(), qPrintable(served_.error));
}

void OpensslTest::exchangeWithTheKey_data() {
    QTest::addColumn<QString>("serverIp");
    QTest::addColumn<QString>("clientIp");
    QTest::newRow("IPv4") << kServerIp << kClientIp;
    // Loopback is admitted by default, whichever its family.
    QTest::newRow("IPv6") << kServerIpv6 << kServerIpv6;
}

void OpensslTest::exchangeWithTheKey() {
    QFETCH(QString, serverIp);
    QFETCH(QString, clientIp);
    SClient client;
    QVERIFY(client.start(openssl_, serverIp, securePort_, clientIp, kIdentity, kKeyHex));
    const auto send = [&client](const QByteArray& text) {
        const int length = client.send(text);
        if (length != text.size() + kRecordOverhead)
            qWarning().noquote() << "record of" << length << "bytes for" << text
                                 << client.transcript();
        return length == text.size() + kRecordOverhead;
    };

    QVERIFY(send("ping"));
    QCOMPARE(client.receive(5), QByteArray("ready"));

    // Without a token a list is not served, here as on the plain port. The server answers in
    // order, so entries would come before the next "ready".
    QVERIFY(send("list"));
    QVERIFY(send("ping"));
    QCOMPARE(client.receive(5), QByteArray("ready"));

    QVERIFY(send("verify:"));
    const QByteArray cookie = client.receive(18);
    static const QRegularExpression token(QStringLiteral("^cookie:([A-Za-z0-9_-]{11})$"));
    const QRegularExpressionMatch match = token.match(QString::fromLatin1(cookie));
    QVERIFY2(match.hasMatch(), qPrintable(client.transcript()));
    QVERIFY(send("bearer:" + match.captured(1).toLatin1() + ":list"));
    const QByteArray entries = "entry:Officeentry:Homeentries:2";
    QCOMPARE(client.receive(entries.size()), entries);

    QVERIFY2(client.finish(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 0);
    QVERIFY2(client.errorMentions("DONE"), qPrintable(client.transcript()));
    QCOMPARE(client.pendingOutput(), QByteArray());
    // A session ended by close_notify is no failure.
    QVERIFY2(served_.server->errorLines().isEmpty(), qPrintable(served_.server->transcript()));
}

void OpensslTest::unknownIdentityFailsAtOnce() {
    SClient client;
    QVERIFY(client.start(openssl_, kServerIp, securePort_, kStrangerIp, "nobody", kKeyHex));
    QVERIFY2(client.waitForExit(), qPrintable(client.transcript()));
    QCOMPARE(client.exitCode(), 1);
    QVERIFY2(client.errorMentions("unknown psk identity"), qPrintable(client.transcript()));
    QCOMPARE(client.pendingOutput(), QByteArray());
    const QString report =
        QStringLiteral(
            "kestro: 1 secure handshakes failed and 0 records rejected, the last from "
            "%1: ")
            .arg(kStrangerIp);
    QTRY_VERIFY2(
        std::any_of(served_.server->errorLines().cbegin(), served_.server->errorLines().cend(),
                    [&](const QString& line) { return line.startsWith(report); }),
        qPrintable(served_.server->transcript()));
}

void OpensslTest::wrongKeyStallsAndIsReported() {
    // With a known identity and a wrong key the handshake's last messages fail their check
    // and are dropped without a word, as DTLS does: nothing answers, and the server counts
    // the handshake as failed once it has stalled. The report of the previous case holds the
    // count back for a minute, so this one has a server of its own.
    QTemporaryDir dir;
    const QString keyFile = dir.filePath(QStringLiteral("gw.key"));
    QVERIFY(writeKeyFile(keyFile, kIdentity, kKeyHex));
    const QString serverIp = QStringLiteral("127.0.16.11");
    const quint16 securePort = freePort({serverIp});
    const ServedPeer served =
        startServer(serverIp, QStringLiteral("127.0.16.12"), [&](KestroProcess& server) {
            server.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"), keyFile);
            server.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"),
                                  QString::number(securePort));
        });
    QVERIFY2(served.ok(), qPrintable(served.error));

    SClient client;
    QVERIFY(client.start(openssl_, serverIp, securePort, kWrongKeyIp, kIdentity, kWrongKeyHex));
    QVERIFY2(served.server->waitForErrorLine(
                 QStringLiteral("kestro: 1 secure handshakes failed and 0 records rejected, the "
                                "last from %1: handshake not completed")
                     .arg(kWrongKeyIp),
                 kStalledHandshakeReportMs),
             qPrintable(served.server->transcript() + client.transcript()));
    QCOMPARE(client.pendingOutput(), QByteArray());
}

QTEST_MAIN(OpensslTest)
#include "e2e_openssl.moc"

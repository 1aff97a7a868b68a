// The end of a dial, seen from the wire: once the server has sent a dial's "status:8192" it sends
// nothing more for that dial, whatever the requester asks the moment it reads it.
#include <QTest>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kPeerIp = QStringLiteral("127.0.0.3");

const QByteArray kPhonebook = "Office\t1@0,8192@1500\n";

// The hang-up dialog counts down about six seconds before it consents.
constexpr int kHangupTimeoutMs = 20000;

}  // namespace

class DialEndTest : public QObject {
    Q_OBJECT

  private slots:
    void hangUpAndRedialTheMomentTheLineIsUp();
};

void DialEndTest::hangUpAndRedialTheMomentTheLineIsUp() {
    const ServedPeer served = startServer(
        kServerIp, kPeerIp, [](KestroProcess& server) { server.setPhonebook(kPhonebook); });
    QVERIFY2(served.ok(), qPrintable(served.error));
    TestPeer& peer = *served.peer;
    const KestroProcess& server = *served.server;
    const QStringList dial{"message:Connecting with 'Office'", "status:2", "status:1",
                           "status:8192"};

    for (int round = 0; round < 2; ++round) {
        peer.send(QStringLiteral("connect:Office"), kServerIp);
        for (const QString& text : dial)
            QVERIFY2(peer.expect(text, kServerIp),
                     qPrintable(peer.lastError() + server.transcript()));
        // At once, as a client that hangs up when its line is up.
        peer.send(QStringLiteral("disconnect"), kServerIp);
        QVERIFY2(peer.expect(QStringLiteral("status:Disconnected"), kServerIp, kHangupTimeoutMs),
                 qPrintable(peer.lastError() + server.transcript()));
        // The next datagram is the answer to the next request, never a failure of the dial.
    }
    QVERIFY2(peer.expectNothingBeforeReady(kServerIp),
             qPrintable(peer.lastError() + server.transcript()));
}

QTEST_GUILESS_MAIN(DialEndTest)
#include "e2e_dial_end.moc"

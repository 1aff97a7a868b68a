// A server and clients that hold the gateway's key: every exchange over the secure port.
#include "e2e/harness.h"

#include <QTest>

using namespace e2e;

namespace {

const QByteArray kKeyHex = "3c12cf6a047ba65697c61be7fb52d6ef5da1a89d3908e94ca8f91cb09d068d65";

}  // namespace

class KeysTest : public QObject {
    Q_OBJECT
  private slots:
    void securePeerIsServed();
};

void KeysTest::securePeerIsServed() {
    QTemporaryDir dir;
    const QString keyFile = dir.filePath(QStringLiteral("gw.key"));
    QVERIFY(writeKeyFile(keyFile, "gw1", kKeyHex));
    const QString serverIp = QStringLiteral("127.0.0.91");
    const QString peerIp = QStringLiteral("127.0.0.92");
    const quint16 securePort = freePort({serverIp, peerIp});
    ServedPeer served = startServer(serverIp, peerIp, [&](KestroProcess& server) {
        server.setEnvironment(QStringLiteral("KESTRO_KEY_FILE"), keyFile);
        server.setEnvironment(QStringLiteral("KESTRO_SECURE_PORT"), QString::number(securePort));
    });
    QVERIFY2(served.ok(), qPrintable(served.error));
    SecurePeer peer(peerIp, securePort, "gw1", kKeyHex);
    QVERIFY(peer.isBound());
    QVERIFY2(peer.handshake(serverIp, securePort), qPrintable(peer.lastError()));
    peer.send(QStringLiteral("ping"));
    QVERIFY2(peer.expect(QStringLiteral("ready")), qPrintable(peer.lastError()));
    peer.send(QStringLiteral("connect:Office"));
    QVERIFY2(peer.expect(QStringLiteral("message:Connecting with 'Office'")),
             qPrintable(peer.lastError()));
}

QTEST_MAIN(KeysTest)
#include "e2e_keys.moc"

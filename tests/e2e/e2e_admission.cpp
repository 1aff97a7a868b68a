// Whom a real server admits, on loopback: the start-up refuses an address prefix that cannot
// begin an IPv4 address and an unusable KESTRO_ALLOW; loopback senders are served under every
// policy. The interface rules, and the address replies leave from, need interfaces of their
// own: e2e_admission_netns.
#include <QTest>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// Server and test client sit on two different loopback addresses, so both can bind the same port
// number.
const QString kServerIp = QStringLiteral("127.0.0.2");
const QString kClientIp = QStringLiteral("127.0.0.3");

// Each data row fills %1 with the text the server is expected to quote back: the argument "/x"
// gives "The address prefix 'x' is not the beginning...".
const QString kBadPrefixEnglish = QStringLiteral(
    "Kestro: The address prefix '%1' is not the beginning of an IP address, such as 192.0.2. "
    "or fd00:1:");
const QString kBadPrefixGerman = QStringLiteral(
    "Kestro: Das Adresspr\u00e4fix '%1' ist nicht der Anfang einer IP-Adresse wie 192.0.2. "
    "oder fd00:1:");
const QString kBadAllowEnglish = QStringLiteral(
    "Kestro: KESTRO_ALLOW='%1' is neither 'any' nor a comma-separated list of IPv4 and IPv6 "
    "networks in CIDR form (ADDRESS/BITS).");
const QString kBadAllowGerman = QStringLiteral(
    "Kestro: KESTRO_ALLOW='%1' ist weder 'any' noch eine durch Kommas getrennte Liste von IPv4- "
    "und IPv6-Netzen in CIDR-Form (ADRESSE/BITS).");

}  // namespace

// Qt Test runs each slot once for every row its "_data" partner adds, so every row starts a server
// process of its own.
class AdmissionTest : public QObject {
    Q_OBJECT

  private slots:
    void prefixThatCannotBeginAnAddressIsRefused_data();
    void prefixThatCannotBeginAnAddressIsRefused();
    void unusableAllowIsRefused_data();
    void unusableAllowIsRefused();
    void loopbackIsServedUnderEveryPolicy_data();
    void loopbackIsServedUnderEveryPolicy();
};

void AdmissionTest::prefixThatCannotBeginAnAddressIsRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("line");
    QTest::newRow("a word") << QStringList{"/server", "/x"} << false << kBadPrefixEnglish.arg("x");
    // A lone space is expected to be quoted as an empty prefix, the same message as for the bare
    // slash in the next row.
    QTest::newRow("a space") << QStringList{"/server", "/ "} << false << kBadPrefixEnglish.arg("");
    QTest::newRow("nothing") << QStringList{"/server", "/"} << false << kBadPrefixEnglish.arg("");
    // The same bad prefix ahead of "/server": the refusal must not depend on the order of the
    // arguments.
    QTest::newRow("a word first") << QStringList{"/x", "/server"} << false
                                  << kBadPrefixEnglish.arg("x");
    // A leading digit is not enough; the letter after it still rules the prefix out.
    QTest::newRow("digit and letter")
        << QStringList{"/1x", "/server"} << false << kBadPrefixEnglish.arg("1x");
    // Only digits and dots, but 256 is above 255, the largest value a group of an IPv4 address can
    // have.
    QTest::newRow("group over 255")
        << QStringList{"/server", "/10.256."} << false << kBadPrefixEnglish.arg("10.256.");
    QTest::newRow("German") << QStringList{"/server", "/x"} << true << kBadPrefixGerman.arg("x");
}

void AdmissionTest::prefixThatCannotBeginAnAddressIsRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, german);
    QFETCH(QString, line);
    // The port has to be free at both addresses, since the peer and the server each bind it; 0
    // means that none was found.
    const quint16 port = freePort({kServerIp, kClientIp});
    QVERIFY(port != 0);
    // The peer is bound before the server starts, so that a datagram sent during the start-up
    // would be queued here for the last check.
    TestPeer peer(kClientIp, port);
    QVERIFY(peer.isBound());
    KestroProcess server(port);
    server.setBindAddress(kServerIp);
    if (german)
        server.setGerman();
    QVERIFY(server.start(arguments));
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 1);
    // The process has exited by now, so the line is looked for with no further waiting.
    QVERIFY2(server.waitForErrorLine(line, 0), qPrintable(server.transcript()));
    // Refused before it bound: the port is free, so nothing can answer there, and the process
    // sent nothing before it exited.
    QVERIFY(portIsFree(kServerIp, port));
    QVERIFY2(peer.expectNothingQueued(), qPrintable(peer.lastError()));
}

void AdmissionTest::unusableAllowIsRefused_data() {
    QTest::addColumn<QString>("allow");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("line");
    // Networks of loopback only, as everywhere in these tests.
    QTest::newRow("no length") << "127.1.0.0" << false << kBadAllowEnglish.arg("127.1.0.0");
    // Two usable networks do not make up for the empty item between them, and the message quotes
    // the whole value, not just the item.
    QTest::newRow("empty item") << "127.1.0.0/16,,127.2.0.0/16" << false
                                << kBadAllowEnglish.arg("127.1.0.0/16,,127.2.0.0/16");
    // A word other than "any" must be refused, not taken as a policy that admits everyone.
    QTest::newRow("ALL") << "ALL" << false << kBadAllowEnglish.arg("ALL");
    // An IPv4 address has 32 bits, so a length of 33 cannot be a network.
    QTest::newRow("German") << "127.1.0.0/33" << true << kBadAllowGerman.arg("127.1.0.0/33");
}

void AdmissionTest::unusableAllowIsRefused() {
    QFETCH(QString, allow);
    QFETCH(bool, german);
    QFETCH(QString, line);
    // Only the server's address is asked for, because this test binds no peer.
    const quint16 port = freePort({kServerIp});
    QVERIFY(port != 0);
    KestroProcess server(port);
    server.setBindAddress(kServerIp);
    server.setEnvironment(QStringLiteral("KESTRO_ALLOW"), allow);
    if (german)
        server.setGerman();
    QVERIFY(server.start({QStringLiteral("/server")}));
    QVERIFY2(server.waitForExit(), qPrintable(server.transcript()));
    QCOMPARE(server.exitCode(), 1);
    QVERIFY2(server.waitForErrorLine(line, 0), qPrintable(server.transcript()));
}

// An empty "allow" means that the test does not set KESTRO_ALLOW at all; it is not passed on as an
// empty value.
void AdmissionTest::loopbackIsServedUnderEveryPolicy_data() {
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("default") << "" << QStringList{};
    // The list names no network of the sender (127.0.0.3): loopback arrivals are still served.
    QTest::newRow("list without the sender") << "127.200.0.0/16" << QStringList{};
    QTest::newRow("any") << "any" << QStringList{};
    QTest::newRow("default with a prefix") << "" << QStringList{"/127.0.0."};
}

void AdmissionTest::loopbackIsServedUnderEveryPolicy() {
    QFETCH(QString, allow);
    QFETCH(QStringList, arguments);
    ServedPeer served = startServer(
        kServerIp, kClientIp,
        [&allow](KestroProcess& server) {
            if (!allow.isEmpty())
                server.setEnvironment(QStringLiteral("KESTRO_ALLOW"), allow);
        },
        arguments);
    QVERIFY2(served.ok(), qPrintable(served.error));
    // The token must be obtained first, because the "list" that follows is sent bearing it.
    QVERIFY2(served.peer->obtainToken(kServerIp), qPrintable(served.peer->lastError()));
    served.peer->sendBearing(QStringLiteral("list"), kServerIp);
    QVERIFY2(served.peer->expect(QStringLiteral("entry:Office"), kServerIp),
             qPrintable(served.peer->lastError()));
    // The answers are expected in a fixed order: one "entry:" for each name, then the count, which
    // is 2 for Office and Home.
    QVERIFY(served.peer->expect(QStringLiteral("entry:Home"), kServerIp));
    QVERIFY(served.peer->expect(QStringLiteral("entries:2"), kServerIp));
    // Nothing was dropped, so nothing is reported.
    served.server->terminate();
    // The error lines are read only after the exit, so that a report written while the server
    // shuts down is checked too.
    QVERIFY(served.server->waitForExit());
    for (const QString& line : served.server->errorLines())
        QVERIFY2(!line.contains(QStringLiteral("not admitted")), qPrintable(line));
}

QTEST_GUILESS_MAIN(AdmissionTest)
#include "e2e_admission.moc"

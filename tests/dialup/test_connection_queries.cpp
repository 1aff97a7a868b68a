#include "dialup/connection_queries.h"
#include "fakes/fake_dialup.h"
#include "fakes/test_main.h"

using namespace kestro;
using kestro::testing::FakeRemoteAccess;

namespace {
QString withNuls(const char* text, qsizetype size) {
    return QString::fromLatin1(text, size);
}
}  // namespace

class ConnectionQueriesTest : public QObject {
    Q_OBJECT

  private slots:
    void trimNul_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("spaces and trailing NULs") << withNuls("  ab c \0\0\0", 10) << "ab c";
        QTest::newRow("inner NUL stays") << withNuls("\0 x\0y \0", 7) << withNuls("x\0y", 3);
        QTest::newRow("only spaces") << "   "
                                     << "";
        QTest::newRow("only NULs") << withNuls("\0\0", 2) << "";
        QTest::newRow("spaces and NULs mixed") << withNuls(" \0 \0 ", 5) << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("inner spaces stay") << " a  b "
                                           << "a  b";
        QTest::newRow("tab is not trimmed") << "\ta\t"
                                            << "\ta\t";
        QTest::newRow("whole name field") << withNuls("Office\0\0\0\0\0\0", 12) << "Office";
    }
    void trimNul() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(kestro::trimNul(text), expected);
    }

    void entryExists_data() {
        QTest::addColumn<QList<QByteArray>>("fields");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("expected");
        const auto field = [](const QByteArray& name, const QByteArray& after = {}) {
            return FakeRemoteAccess::nameField(name, after);
        };
        const QList<QByteArray> book{field("Home"), field("Office"), field("Travel")};
        QTest::newRow("exact") << book << "Office" << true;
        QTest::newRow("last record") << book << "Travel" << true;
        QTest::newRow("other case") << book << "office" << false;
        QTest::newRow("name with trailing space") << book << "Office " << false;
        QTest::newRow("prefix") << book << "Off" << false;
        QTest::newRow("entry with leading space, plain name")
            << QList<QByteArray>{field(" Office")} << "Office" << true;
        QTest::newRow("entry with leading space, same name")
            << QList<QByteArray>{field(" Office")} << " Office" << false;
        QTest::newRow("empty phonebook") << QList<QByteArray>{} << "Office" << false;
        QTest::newRow("empty phonebook, empty name") << QList<QByteArray>{} << "" << false;
        // The whole field is converted, so bytes after the terminator become part of the name.
        QTest::newRow("junk after terminator")
            << QList<QByteArray>{field("Office", "junk")} << "Office" << false;
        QTest::newRow("junk after terminator, inner NUL kept")
            << QList<QByteArray>{field("Office", "junk")} << withNuls("Office\0junk", 11) << true;
        QTest::newRow("name of 256 bytes read whole")
            << QList<QByteArray>{field(QByteArray(256, 'A'))} << QString(256, u'A') << true;
        QTest::newRow("8-bit name as Latin-1")
            << QList<QByteArray>{field("B\xfcro")} << QString::fromLatin1("B\xfcro") << true;
    }
    void entryExists() {
        QFETCH(QList<QByteArray>, fields);
        QFETCH(QString, name);
        QFETCH(bool, expected);
        FakeRemoteAccess ras;
        ras.entryFields = fields;
        QCOMPARE(kestro::entryExists(ras, name), expected);

        QCOMPARE(ras.entryCalls.size(), std::size_t{1});
        const auto& call = ras.entryCalls.front();
        QCOMPARE(call.byteCount, 256u * 264u);
        QCOMPARE(call.dwSize, 264u);
        QCOMPARE(call.countIn, 0u);
        QVERIFY(call.zeroBeyondSize);
        QVERIFY(call.nullReserved);
        QVERIFY(call.nullPhonebook);
    }

    void entryExistsUsesOnlyReportedRecords() {
        FakeRemoteAccess ras;
        ras.addEntry("Home");
        ras.addEntry("Office");
        ras.reportedEntryCount = 1;
        QVERIFY(kestro::entryExists(ras, "Home"));
        QVERIFY(!kestro::entryExists(ras, "Office"));
    }

    // More entries than one buffer holds: the service writes none of them, and the names are
    // read with a buffer of the size it asks for, never from unwritten records.
    void entryExistsBeyond256Entries() {
        FakeRemoteAccess ras;
        for (int i = 0; i < 300; ++i)
            ras.addEntry("Entry " + QByteArray::number(i));
        QVERIFY(kestro::entryExists(ras, "Entry 299"));
        QVERIFY(kestro::entryExists(ras, "Entry 0"));
        QVERIFY(!kestro::entryExists(ras, ""));
        QCOMPARE(ras.entryCalls.size(), std::size_t{6});
        QCOMPARE(ras.entryCalls[0].byteCount, 256u * 264u);
        QCOMPARE(ras.entryCalls[1].byteCount, 300u * 264u);
        QCOMPARE(ras.entryCalls[1].dwSize, 264u);
    }

    void connections_data() {
        QTest::addColumn<QList<FakeRemoteAccess::ScriptedConnection>>("connections");
        QTest::addColumn<quint32>("result");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<quint32>("expectedHandle");
        QTest::addColumn<QString>("expectedActive");
        using C = FakeRemoteAccess::ScriptedConnection;
        const auto field = [](const QByteArray& name, const QByteArray& after = {}) {
            return FakeRemoteAccess::nameField(name, after);
        };
        QTest::newRow("none") << QList<C>{} << 0u << "Office" << 0u << "";
        QTest::newRow("one") << QList<C>{{7, field("Office")}} << 0u << "Office" << 7u << "Office";
        QTest::newRow("other entry")
            << QList<C>{{7, field("Home")}} << 0u << "Office" << 0u << "Home";
        QTest::newRow("other case")
            << QList<C>{{7, field("Office")}} << 0u << "office" << 0u << "Office";
        QTest::newRow("requested entry listed second")
            << QList<C>{{7, field("Home")}, {9, field("Office")}} << 0u << "Office" << 0u << "Home";
        QTest::newRow("junk after terminator is cut")
            << QList<C>{{7, field("Office", "junk")}} << 0u << "Office" << 7u << "Office";
        QTest::newRow("name of 256 bytes") << QList<C>{{7, field(QByteArray(256, 'x'))}} << 0u
                                           << QString(256, u'x') << 7u << QString(256, u'x');
        QTest::newRow("enumeration fails")
            << QList<C>{{7, field("Office")}} << 632u << "Office" << 0u << "";
    }
    void connections() {
        QFETCH(QList<FakeRemoteAccess::ScriptedConnection>, connections);
        QFETCH(quint32, result);
        QFETCH(QString, asked);
        QFETCH(quint32, expectedHandle);
        QFETCH(QString, expectedActive);
        FakeRemoteAccess ras;
        ras.connections = connections;
        ras.connectionsResult = result;
        QCOMPARE(findConnection(ras, asked), expectedHandle);
        QCOMPARE(getActiveConnection(ras), expectedActive);

        QCOMPARE(ras.connectionCalls.size(), std::size_t{2});
        for (const auto& call : ras.connectionCalls) {
            QCOMPARE(call.byteCount, 256u * 412u);
            QCOMPARE(call.dwSize, 412u);
            QCOMPARE(call.countIn, 0u);
            QVERIFY(call.zeroBeyondSize);
        }
    }

    void noConnectionWhenCountIsZero() {
        FakeRemoteAccess ras;
        ras.addConnection(7, "Office");
        ras.reportedConnectionCount = 0;
        QVERIFY(!firstActiveConnection(ras));
        QCOMPARE(findConnection(ras, "Office"), 0u);
        QCOMPARE(getActiveConnection(ras), QString());
    }

    // Every listed connection, in the service's order, each name cut at its terminator.
    void allActiveConnections() {
        FakeRemoteAccess ras;
        ras.connections = {{7, FakeRemoteAccess::nameField("Home", "junk")},
                           {9, FakeRemoteAccess::nameField("Office")}};
        const QList<ActiveConnection> listed = activeConnections(ras);
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed[0].handle, 7u);
        QCOMPARE(listed[0].entryName, QStringLiteral("Home"));
        QCOMPARE(listed[1].handle, 9u);
        QCOMPARE(listed[1].entryName, QStringLiteral("Office"));

        ras.connectionsResult = 632;
        QVERIFY(activeConnections(ras).isEmpty());
        ras.connectionsResult = 0;
        ras.reportedConnectionCount = 1;
        QCOMPARE(activeConnections(ras).size(), 1);
    }

    void getConnState_data() {
        QTest::addColumn<quint32>("handle");
        QTest::addColumn<quint32>("expected");
        QTest::newRow("connected") << 7u << 8192u;
        QTest::newRow("dialing") << 9u << 2u;
        QTest::newRow("unknown handle") << 8u << 0u;
        QTest::newRow("handle 0 unknown") << 0u << 0u;
    }
    void getConnState() {
        QFETCH(quint32, handle);
        QFETCH(quint32, expected);
        FakeRemoteAccess ras;
        ras.states = {{7, 8192}, {9, 2}};
        QCOMPARE(kestro::getConnState(ras, handle), expected);
        QCOMPARE(ras.statusCalls.size(), std::size_t{1});
        QCOMPARE(ras.statusCalls[0].handle, handle);
        QCOMPARE(ras.statusCalls[0].dwSize, 160u);
    }

    // Handle 0 is asked like any other; whatever the service answers for it is passed on.
    void getConnStateOfHandleZeroIsAsked() {
        FakeRemoteAccess ras;
        ras.states = {{0, 5}};
        QCOMPARE(kestro::getConnState(ras, 0), 5u);
    }
};

KESTRO_TEST_MAIN(ConnectionQueriesTest)
#include "test_connection_queries.moc"

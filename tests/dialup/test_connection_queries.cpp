// The server's questions to the connection backend: how names are compared, listed and cut,
// which connection is the active one, and how dials and failure reasons pass.
#include "dialup/connection_queries.h"
#include "fakes/fake_dialup.h"
#include "fakes/test_main.h"

using namespace kestro;
using kestro::testing::FakeConnectionBackend;

namespace {
// The size is given because a plain char pointer would end at the first NUL. It counts each escape
// as one character: "  ab c " is 7, and three NULs make 10.
QString withNuls(const char* text, qsizetype size) {
    return QString::fromLatin1(text, size);
}
QByteArray bytesWithNuls(const char* text, qsizetype size) {
    return QByteArray(text, size);
}
}  // namespace

class ConnectionQueriesTest : public QObject {
    Q_OBJECT

  private slots:
    void trimNul_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // A string literal streamed into a QString column is converted by Qt Test up to its first
        // NUL, so texts with NULs go through the helper.
        QTest::newRow("spaces and trailing NULs") << withNuls("  ab c \0\0\0", 10) << "ab c";
        QTest::newRow("inner NUL stays") << withNuls("\0 x\0y \0", 7) << withNuls("x\0y", 3);
        QTest::newRow("only spaces") << "   "
                                     << "";
        QTest::newRow("only NULs") << withNuls("\0\0", 2) << "";
        // Blanks and NULs alternate, so both have to be stripped together. Removing first all
        // outer NULs and then all outer blanks would leave a NUL at each end.
        QTest::newRow("spaces and NULs mixed") << withNuls(" \0 \0 ", 5) << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("inner spaces stay") << " a  b "
                                           << "a  b";
        // QString::trimmed would remove the tabs too; only blanks and NULs are to go.
        QTest::newRow("tab is not trimmed") << "\ta\t"
                                            << "\ta\t";
    }
    void trimNul() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The slot bears the name of the function it tests and hides it inside the class, so the
        // namespace has to be written out.
        QCOMPARE(kestro::trimNul(text), expected);
    }

    void entryExists_data() {
        QTest::addColumn<QList<QByteArray>>("entries");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("expected");
        const QList<QByteArray> book{"Home", "Office", "Travel"};
        QTest::newRow("exact") << book << "Office" << true;
        QTest::newRow("last entry") << book << "Travel" << true;
        QTest::newRow("other case") << book << "office" << false;
        QTest::newRow("name with trailing space") << book << "Office " << false;
        QTest::newRow("prefix") << book << "Off" << false;
        // Entries are trimmed before the comparison, the requested name is not. " Office" in the
        // phonebook is therefore found as "Office", and not by its own spelling with the blank.
        QTest::newRow("entry with leading space, plain name")
            << QList<QByteArray>{" Office"} << "Office" << true;
        QTest::newRow("entry with leading space, same name")
            << QList<QByteArray>{" Office"} << " Office" << false;
        QTest::newRow("empty phonebook") << QList<QByteArray>{} << "Office" << false;
        QTest::newRow("empty phonebook, empty name") << QList<QByteArray>{} << "" << false;
        // A phonebook entry is compared whole, with what follows an inner NUL. Names of active
        // connections differ: they end at their first NUL.
        QTest::newRow("inner NUL kept")
            << QList<QByteArray>{bytesWithNuls("Office\0junk", 11)} << "Office" << false;
        QTest::newRow("inner NUL kept, whole name")
            << QList<QByteArray>{bytesWithNuls("Office\0junk", 11)} << withNuls("Office\0junk", 11)
            << true;
        // 256 bytes is the limit for a name, and this row sits exactly on it. The next two rows go
        // one byte over, where only the cut form is found.
        QTest::newRow("name of 256 bytes read whole")
            << QList<QByteArray>{QByteArray(256, 'A')} << QString(256, u'A') << true;
        // A longer name is cut to 256 bytes: no request names it whole.
        QTest::newRow("name of 257 bytes, whole")
            << QList<QByteArray>{QByteArray(257, 'A')} << QString(257, u'A') << false;
        QTest::newRow("name of 257 bytes, cut")
            << QList<QByteArray>{QByteArray(257, 'A')} << QString(256, u'A') << true;
        // 0xFC is u-umlaut in Latin-1 but no valid UTF-8. The expected name uses fromLatin1
        // because Qt Test reads a plain literal as UTF-8. The escape ends before the r, which is
        // not a hex digit.
        QTest::newRow("8-bit name as Latin-1")
            << QList<QByteArray>{"B\xfcro"} << QString::fromLatin1("B\xfcro") << true;
    }
    void entryExists() {
        QFETCH(QList<QByteArray>, entries);
        QFETCH(QString, name);
        QFETCH(bool, expected);
        FakeConnectionBackend backend;
        backend.entries = entries;
        QCOMPARE(kestro::entryExists(backend, name), expected);
    }

    // Listed as entryExists compares them, in phonebook order, at most as many as asked.
    void phonebookNames() {
        FakeConnectionBackend backend;
        backend.entries = {" Office ", "Home", QByteArray(300, 'x'), "Travel"};
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        QCOMPARE(phonebookEntryNames(backend, 10),
                 (QStringList{"Office", "Home", QString(256, u'x'), "Travel"}));
        // The limit takes the first entries in phonebook order, and 0 gives an empty list.
        QCOMPARE(phonebookEntryNames(backend, 2), (QStringList{"Office", "Home"}));
        QCOMPARE(phonebookEntryNames(backend, 0), QStringList{});
    }

    void connections_data() {
        QTest::addColumn<QList<ConnectionBackend::Connection>>("connections");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<quint32>("expectedHandle");
        QTest::addColumn<QString>("expectedActive");
        using C = ConnectionBackend::Connection;
        // Handle 0 means that no connection was found. It is written 0u because the column holds
        // quint32 and a plain 0 would be an int.
        QTest::newRow("none") << QList<C>{} << "Office" << 0u << "";
        QTest::newRow("one") << QList<C>{{7, "Office"}} << "Office" << 7u << "Office";
        QTest::newRow("other entry") << QList<C>{{7, "Home"}} << "Office" << 0u << "Home";
        QTest::newRow("other case") << QList<C>{{7, "Office"}} << "office" << 0u << "Office";
        // Only the first listed connection is looked at. Office is connected under handle 9, but
        // Home comes first, so the search for Office answers 0 and Home is the active one.
        QTest::newRow("requested entry listed second")
            << QList<C>{{7, "Home"}, {9, "Office"}} << "Office" << 0u << "Home";
        QTest::newRow("name ends at its NUL")
            << QList<C>{{7, bytesWithNuls("Office\0junk", 11)}} << "Office" << 7u << "Office";
        QTest::newRow("name of 256 bytes") << QList<C>{{7, QByteArray(256, 'x')}}
                                           << QString(256, u'x') << 7u << QString(256, u'x');
        QTest::newRow("name of 257 bytes is cut") << QList<C>{{7, QByteArray(257, 'x')}}
                                                  << QString(256, u'x') << 7u << QString(256, u'x');
    }
    void connections() {
        QFETCH(QList<ConnectionBackend::Connection>, connections);
        QFETCH(QString, asked);
        QFETCH(quint32, expectedHandle);
        QFETCH(QString, expectedActive);
        FakeConnectionBackend backend;
        backend.connections = connections;
        QCOMPARE(findConnection(backend, asked), expectedHandle);
        QCOMPARE(getActiveConnection(backend), expectedActive);
    }

    // Every listed connection, in the backend's order, each name cut at its NUL.
    void allActiveConnections() {
        FakeConnectionBackend backend;
        // Handle 9 is listed here although findConnection would pass over it. The four letters of
        // Home, the NUL and "junk" make 9 bytes.
        backend.connections = {{7, bytesWithNuls("Home\0junk", 9)}, {9, "Office"}};
        const QList<ActiveConnection> listed = activeConnections(backend);
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed[0].handle, 7u);
        QCOMPARE(listed[0].entryName, QStringLiteral("Home"));
        QCOMPARE(listed[1].handle, 9u);
        QCOMPARE(listed[1].entryName, QStringLiteral("Office"));
        QCOMPARE(firstActiveConnection(backend)->handle, 7u);
        backend.connections.clear();
        // With no connections the result is empty, so a caller has to test it before reading a
        // handle.
        QVERIFY(!firstActiveConnection(backend));
    }

    void getConnState_data() {
        QTest::addColumn<quint32>("handle");
        QTest::addColumn<quint32>("expected");
        QTest::newRow("connected") << 7u << 8192u;
        QTest::newRow("dialing") << 9u << 2u;
        // State 0 and an unknown handle give the same answer from getConnState. The slot also asks
        // connectionState, whose optional tells them apart: it holds a value for handle 5 and none
        // for handle 8.
        QTest::newRow("state 0") << 5u << 0u;
        QTest::newRow("unknown handle") << 8u << 0u;
        QTest::newRow("handle 0 unknown") << 0u << 0u;
    }
    void getConnState() {
        QFETCH(quint32, handle);
        QFETCH(quint32, expected);
        FakeConnectionBackend backend;
        backend.states = {{7, 8192}, {9, 2}, {5, 0}};
        QCOMPARE(kestro::getConnState(backend, handle), expected);
        QCOMPARE(kestro::connectionState(backend, handle).has_value(),
                 backend.states.contains(handle));
    }

    // The name goes to the backend as it came, in Latin-1: quotes and spaces included.
    void dialEntry_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("dialed");
        QTest::newRow("plain") << "Office" << QByteArray("Office");
        QTest::newRow("inner quote") << "a\"b" << QByteArray("a\"b");
        // Nothing is trimmed on the way to a dial, unlike in the phonebook listing, so " x "
        // arrives with both blanks.
        QTest::newRow("spaces kept") << " x " << QByteArray(" x ");
        QTest::newRow("empty name") << "" << QByteArray();
        QTest::newRow("Latin-1") << QString::fromLatin1("B\xfcro") << QByteArray("B\xfcro");
    }
    void dialEntry() {
        QFETCH(QString, name);
        QFETCH(QByteArray, dialed);
        FakeConnectionBackend backend;
        kestro::dialEntry(backend, name);
        // Comparing the whole list also proves that there was exactly one dial. The empty name is
        // no exception: it is passed on as empty bytes.
        QCOMPARE(backend.dials, QList<QByteArray>{dialed});
    }

    // The reason is bounded to 1023 bytes of UTF-8, cut at a character and at a NUL, and
    // answered once; the entry is asked for by its Latin-1 name.
    void dialFailure() {
        FakeConnectionBackend backend;
        // Without a stored reason the answer is nullopt, which differs from an empty text.
        QCOMPARE(takeDialFailure(backend, "Office"), std::nullopt);
        // The umlaut takes two bytes in UTF-8, so this text is kDialFailureBytes long, one byte
        // over the limit. A cut at the limit would split the umlaut, so it is dropped whole and
        // kDialFailureBytes - 2 letters remain.
        const QString near = QString(kDialFailureBytes - 2, u'a') + QStringLiteral("\u00e4");
        backend.dialFailures["Office"] = near;
        QCOMPARE(takeDialFailure(backend, "Office"), QString(kDialFailureBytes - 2, u'a'));
        QCOMPARE(takeDialFailure(backend, "Office"), std::nullopt);
        // One letter fewer gives kDialFailureBytes - 1 bytes, the longest text that passes uncut.
        const QString fits = QString(kDialFailureBytes - 3, u'a') + QStringLiteral("\u00e4");
        backend.dialFailures["Office"] = fits;
        QCOMPARE(takeDialFailure(backend, "Office"), fits);
        // The ten characters of "no carrier" are followed by a NUL and four more, 15 in all; the
        // reason ends at the NUL.
        backend.dialFailures["Office"] = withNuls("no carrier\0junk", 15);
        QCOMPARE(takeDialFailure(backend, "Office"), QStringLiteral("no carrier"));
        // The key is the four Latin-1 bytes of the name. In UTF-8 it would have five, and the
        // lookup below would miss it.
        backend.dialFailures["B\xfcro"] = QStringLiteral("x");
        QCOMPARE(takeDialFailure(backend, QStringLiteral("B\u00fcro")), QStringLiteral("x"));
        QCOMPARE(backend.failureQueries.last(), QByteArray("B\xfcro"));
    }
};

KESTRO_TEST_MAIN(ConnectionQueriesTest)
#include "test_connection_queries.moc"

/*
 * Drives byte-level dial-up and registry interfaces over a scripted service and compares the raw
 * buffers they fill, offset by offset. A test fills the lists of a ScriptedBackend, puts
 * BackendRemoteAccess, BackendStatisticsRegistry or DialerLauncher over it, makes the call, then
 * checks the result code, the bytes written or what the backend recorded. Buffers start out filled
 * with 0xAA, so a byte that still holds 0xAA shows where a call did not write. Other tests run the
 * query functions over the same adapters, which checks that both sides agree on the record layout.
 */
#include "dialup/connection_queries.h"
#include "dialup/hangup.h"
#include "fakes/scripted_backend.h"
#include "fakes/test_main.h"
#include "ras/backend_remote_access.h"
#include "ras/backend_statistics_registry.h"
#include "ras/dialer_launcher.h"
#include "ras/real_version_query.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <vector>

using namespace kestro;
using kestro::testing::ScriptedBackend;

namespace {

// Reads through an endian helper because the record fields are little-endian whatever the host is,
// and an offset into a byte vector need not be aligned for a quint32.
quint32 u32At(const std::vector<quint8>& buffer, std::size_t offset) {
    return qFromLittleEndian<quint32>(buffer.data() + offset);
}

// Only the first record gets its size field, as the caller of an enumeration sets it. The later
// records keep 0xAA there, so a correct size in them must have been written by the call.
// recordSize sets the memory and dwSize what the caller claims, so the two can disagree on
// purpose. The buffer needs at least four bytes.
std::vector<quint8> records(quint32 recordSize, quint32 count, quint32 dwSize) {
    std::vector<quint8> buffer(std::size_t{recordSize} * count, 0xAA);
    qToLittleEndian<quint32>(dwSize, buffer.data());
    return buffer;
}

// Copies the whole fixed field, including what follows the name, so a comparison also covers the
// terminator and the zero fill. A plain C string would stop at the first zero and hide stale
// bytes.
QByteArray field(const std::vector<quint8>& buffer, std::size_t offset) {
    return QByteArray(reinterpret_cast<const char*>(buffer.data() + offset),
                      RasRecord::NameFieldBytes);
}

// A name field as the service writes it: the name, then zeros to the end.
QByteArray nameField(const QByteArray& name) {
    QByteArray f = name;
    f.resize(RasRecord::NameFieldBytes, '\0');
    return f;
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot it is named after, which then runs once per row. Column names and types must match the
// QFETCH lines. Backends are local to a test, so no script carries over.
class RasApiTest : public QObject {
    Q_OBJECT

  private slots:
    void entriesAreWrittenAsRecords() {
        ScriptedBackend backend;
        // One short name, one over the limit and one exactly at it. The 300 byte name is cut to
        // 256, while the 256 byte name fits whole, with its terminator in byte 257 of the field.
        backend.entries = {"Office", QByteArray(300, 'L'), QByteArray(256, 'M')};
        BackendRemoteAccess api(backend);
        // Room for four records with three entries to write: the spare one shows whether the call
        // stops in time. On return the byte count drops from 1056 to the 792 in use.
        auto buffer = records(264, 4, 264);
        quint32 bytes = 4 * 264;
        quint32 count = 0;
        QCOMPARE(api.enumEntries(nullptr, nullptr, buffer.data(), &bytes, &count), 0u);
        QCOMPARE(count, 3u);
        QCOMPARE(bytes, 3u * 264u);
        for (std::size_t i = 0; i < 3; ++i)
            QCOMPARE(u32At(buffer, i * 264), 264u);
        QCOMPARE(field(buffer, 4), nameField("Office"));
        // Names longer than 256 bytes are cut; the last byte of the field is the terminator.
        QCOMPARE(field(buffer, 264 + 4), QByteArray(256, 'L') + '\0');
        QCOMPARE(field(buffer, 528 + 4), QByteArray(256, 'M') + '\0');
        // An entry record is 4 bytes of size, 257 of name and 3 of padding, 264 in all. The name
        // covers offsets 4 to 260, so 261 is the first padding byte.
        QCOMPARE(buffer[264 + 261], quint8{0});                // padding cleared
        QCOMPARE(buffer[std::size_t{3} * 264], quint8{0xAA});  // the fourth record is not touched
    }

    // The results fall into three groups. 0 reports what was written, 603 reports the bytes and
    // count a retry needs (3 entries give 3 * 264 = 792), and 632 leaves both values as the caller
    // set them, which is why those rows expect the starting count of 99.
    void sizesAndCounts_data() {
        QTest::addColumn<int>("entries");
        QTest::addColumn<quint32>("dwSize");
        QTest::addColumn<quint32>("byteCount");
        QTest::addColumn<bool>("nullBuffer");
        QTest::addColumn<quint32>("result");
        QTest::addColumn<quint32>("bytesAfter");
        QTest::addColumn<quint32>("countAfter");
        QTest::newRow("fits") << 2 << 264u << 2u * 264u << false << 0u << 528u << 2u;
        QTest::newRow("too small") << 3 << 264u << 2u * 264u << false << 603u << 792u << 3u;
        // With no buffer there is no size field to read, so the call must answer with the needed
        // size and not with 632.
        QTest::newRow("size query") << 3 << 264u << 0u << true << 603u << 792u << 3u;
        QTest::newRow("no entries") << 0 << 264u << 264u << false << 0u << 0u << 0u;
        QTest::newRow("dwSize 0") << 1 << 0u << 264u << false << 632u << 264u << 99u;
        QTest::newRow("older record size") << 1 << 28u << 264u << false << 632u << 264u << 99u;
        QTest::newRow("connection record size")
            << 1 << 412u << 412u << false << 632u << 412u << 99u;
    }
    void sizesAndCounts() {
        QFETCH(int, entries);
        QFETCH(quint32, dwSize);
        QFETCH(quint32, byteCount);
        QFETCH(bool, nullBuffer);
        QFETCH(quint32, result);
        QFETCH(quint32, bytesAfter);
        QFETCH(quint32, countAfter);
        ScriptedBackend backend;
        for (int i = 0; i < entries; ++i)
            backend.entries << "E" + QByteArray::number(i);
        BackendRemoteAccess api(backend);
        // The memory holds four records whatever byteCount claims. In the "too small" row the call
        // is told 528 bytes, and writing all three records would still land inside the vector,
        // where the comparison with the untouched copy finds it.
        auto buffer = records(264, 4, dwSize);
        const auto untouched = buffer;
        quint32 bytes = byteCount;
        quint32 count = 99;
        QCOMPARE(
            api.enumEntries(nullptr, nullptr, nullBuffer ? nullptr : buffer.data(), &bytes, &count),
            result);
        QCOMPARE(bytes, bytesAfter);
        QCOMPARE(count, countAfter);
        if (result != 0)
            QVERIFY(buffer == untouched);
    }

    // A connection record is 412 bytes with the handle at offset 4 and the name at 8, against
    // offset 4 for the name in an entry record. The handle 0x01020304 has four different bytes, so
    // a wrong byte order would show.
    void connectionsAreWrittenAsRecords() {
        ScriptedBackend backend;
        backend.connections = {{0x01020304, "Home"}, {9, "Office"}};
        BackendRemoteAccess api(backend);
        auto buffer = records(412, 2, 412);
        quint32 bytes = 2 * 412;
        quint32 count = 0;
        QCOMPARE(api.enumConnections(buffer.data(), &bytes, &count), 0u);
        QCOMPARE(count, 2u);
        QCOMPARE(bytes, 824u);
        QCOMPARE(u32At(buffer, 0), 412u);
        QCOMPARE(u32At(buffer, 4), 0x01020304u);
        QCOMPARE(field(buffer, 8), nameField("Home"));
        QCOMPARE(u32At(buffer, 412), 412u);
        QCOMPARE(u32At(buffer, 412 + 4), 9u);
        QCOMPARE(field(buffer, 412 + 8), nameField("Office"));

        // The same variable serves both refused calls. The first must leave it too small for two
        // records, or the second would not report BufferTooSmall; only that second call raises it
        // to 2 * 412 = 824.
        quint32 small = 412;
        auto wrong = records(412, 1, 264);
        QCOMPARE(api.enumConnections(wrong.data(), &small, &count), RasError::InvalidSize);
        auto one = records(412, 1, 412);
        QCOMPARE(api.enumConnections(one.data(), &small, &count), RasError::BufferTooSmall);
        QCOMPARE(small, 824u);
    }

    // A state of 0 is a valid answer, so only the result code tells it from a failure. Failing
    // rows expect 0xAAAAAAAA, the fill, because a refused call must leave the state field alone.
    // The last row uses a known handle, so its refusal can only come from the size.
    void connectStatus_data() {
        QTest::addColumn<quint32>("handle");
        QTest::addColumn<quint32>("dwSize");
        QTest::addColumn<quint32>("result");
        QTest::addColumn<quint32>("state");
        QTest::newRow("known") << 7u << 160u << 0u << 8192u;
        QTest::newRow("state 0") << 8u << 160u << 0u << 0u;
        QTest::newRow("unknown") << 5u << 160u << 6u << 0xAAAAAAAAu;
        QTest::newRow("handle 0") << 0u << 160u << 6u << 0xAAAAAAAAu;
        QTest::newRow("wrong size") << 7u << 412u << 632u << 0xAAAAAAAAu;
    }
    void connectStatus() {
        QFETCH(quint32, handle);
        QFETCH(quint32, dwSize);
        QFETCH(quint32, result);
        QFETCH(quint32, state);
        ScriptedBackend backend;
        backend.states = {{7, 8192}, {8, 0}};
        BackendRemoteAccess api(backend);
        auto record = records(160, 1, dwSize);
        QCOMPARE(api.getConnectStatus(handle, record.data()), result);
        QCOMPARE(u32At(record, 4), state);
    }

    void hangUpForwardsKnownHandles() {
        ScriptedBackend backend;
        backend.states = {{7, 8192}};
        BackendRemoteAccess api(backend);
        QCOMPARE(api.hangUp(7), 0u);
        QCOMPARE(api.hangUp(8), RasError::InvalidHandle);
        // Handle 8 has no scripted state and must be refused before the backend is asked; a list
        // holding anything but 7 means the check was passed by.
        QCOMPARE(backend.hangUps, QList<quint32>{7});
    }

    // The queries read what the service writes: names of every length come back whole.
    void queriesOverTheService() {
        ScriptedBackend backend;
        // The leading space is deliberate: the entry is found as "Office" and not as " Office".
        // The 256 byte name fills its field up to the terminator, so it would come back short if
        // either side cut one byte too early.
        backend.entries = {" Office", QByteArray(256, 'N')};
        backend.connections = {{3, QByteArray(256, 'N')}, {4, "Office"}};
        backend.states = {{3, 5}};
        BackendRemoteAccess api(backend);
        QVERIFY(entryExists(api, "Office"));
        QVERIFY(entryExists(api, QString(256, u'N')));
        QVERIFY(!entryExists(api, " Office"));
        QCOMPARE(getActiveConnection(api), QString(256, u'N'));
        QCOMPARE(findConnection(api, "Office"), 0u);
        QCOMPARE(getConnState(api, 3), 5u);
        // Connection 4 is listed but has no scripted state. The failed status call comes out of
        // the query as 0, the same value a real state of 0 would give.
        QCOMPARE(getConnState(api, 4), 0u);
    }

    // The reason travels as UTF-8 in the caller's buffer, cut at a character, once.
    void dialFailureFillsTheCallersBuffer() {
        ScriptedBackend backend;
        BackendRemoteAccess ras(backend);
        // Eight bytes leave seven for text. The five letters and the two bytes of the first umlaut
        // fill them exactly, and the second umlaut is dropped whole.
        char reason[8];
        QCOMPARE(ras.getDialFailure("Office", reason, sizeof reason), RasError::NoDialFailure);
        backend.dialFailures["Office"] = QStringLiteral("abcde\u00e4\u00f6");  // 9 bytes in UTF-8
        QCOMPARE(ras.getDialFailure("Office", reason, sizeof reason), RasError::Success);
        QCOMPARE(QByteArray(reason), QByteArray("abcde\xc3\xa4"));
        QCOMPARE(ras.getDialFailure("Office", reason, sizeof reason), RasError::NoDialFailure);
        // The failure was taken by the call before, so a lookup would now answer NoDialFailure.
        // InvalidParameter in its place shows that the arguments are checked first.
        QCOMPARE(ras.getDialFailure(nullptr, reason, sizeof reason),
                 BackendRemoteAccess::InvalidParameter);
        QCOMPARE(ras.getDialFailure("Office", reason, 0), BackendRemoteAccess::InvalidParameter);
        // The backend keys entries by their Latin-1 bytes, so the query has to turn the Unicode
        // name into the single byte 0xFC; as UTF-8 it would find nothing.
        backend.dialFailures["B\xfcro"] = QStringLiteral("x");
        QVERIFY(takeDialFailure(ras, QStringLiteral("B\u00fcro")) == QStringLiteral("x"));
        QCOMPARE(takeDialFailure(ras, QStringLiteral("B\u00fcro")), std::nullopt);
    }

    void statistics_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<quint64>("transmitted");
        QTest::addColumn<quint64>("received");
        QTest::addColumn<qint32>("traffic");
        QTest::newRow("no connection reads 0") << false << 0ull << 0ull << 0;
        QTest::newRow("counters") << true << 1000ull << 234ull << 1234;
        // Each counter is cut to 32 bits before the sum: 0x100000005 gives 5, 0x200000001 gives 1,
        // together 6.
        QTest::newRow("low 32 bits") << true << 0x100000005ull << 0x200000001ull << 6;
    }
    void statistics() {
        QFETCH(bool, connected);
        QFETCH(quint64, transmitted);
        QFETCH(quint64, received);
        QFETCH(qint32, traffic);
        ScriptedBackend backend;
        backend.connections = {{4, "Home"}, {3, "Office"}};
        // Handle 4 is first in the connection list though 3 is first here. Reading the counters of
        // 3 would give 1998, so the expected sums prove that the first listed connection is used.
        backend.counters = {{3, {999, 999}}, {4, {transmitted, received}}};
        if (!connected)
            backend.connections.clear();
        BackendStatisticsRegistry statistics(backend);
        QCOMPARE(getDialupTraffic(statistics), traffic);
    }

    void statisticsKeyAndValues() {
        ScriptedBackend backend;
        backend.connections = {{4, "Home"}};
        backend.counters = {{4, {0x11223344, 0}}};
        BackendStatisticsRegistry statistics(backend);
        quintptr key = 0;
        QCOMPARE(statistics.openKey(HKEY_DYN_DATA_ROOT, "PerfStats\\Other", 0, 0xF003F, &key),
                 RegError::FileNotFound);
        QCOMPARE(statistics.openKey(0x80000002u, "PerfStats\\StatData", 0, 0xF003F, &key),
                 RegError::FileNotFound);
        QCOMPARE(statistics.openKey(HKEY_DYN_DATA_ROOT, "PerfStats\\StatData", 0, 0xF003F, &key),
                 RegError::Success);
        QVERIFY(key != 0);

        // The buffer is twice the size of a value. The call must set size to the 4 bytes written
        // and leave data[4] as it was.
        quint8 data[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        quint32 type = 0;
        quint32 size = 8;
        QCOMPARE(statistics.queryValue(key, "Dial-Up Adapter\\TotalBytesXmit", &type, data, &size),
                 RegError::Success);
        QCOMPARE(size, 4u);
        QCOMPARE(type, REG_BINARY_TYPE);
        QCOMPARE(qFromLittleEndian<quint32>(data), 0x11223344u);
        QCOMPARE(data[4], quint8{0xAA});

        size = 3;
        // The read before left 0x44 here, the low byte of the counter. Putting the fill back lets
        // the check below tell an untouched buffer from a partial write.
        data[0] = 0xAA;
        QCOMPARE(statistics.queryValue(key, "Dial-Up Adapter\\BytesRecvd", &type, data, &size),
                 RegError::MoreData);
        QCOMPARE(size, 4u);
        QCOMPARE(data[0], quint8{0xAA});

        size = 4;
        QCOMPARE(statistics.queryValue(key, "Dial-Up Adapter\\Other", &type, data, &size),
                 RegError::FileNotFound);
        QCOMPARE(statistics.closeKey(key), RegError::Success);
        // A closed key must stay dead, for a second close as well as for a read of a value that
        // worked while it was open.
        QVERIFY(statistics.closeKey(key) != RegError::Success);
        QVERIFY(statistics.queryValue(key, "Dial-Up Adapter\\BytesRecvd", &type, data, &size) !=
                RegError::Success);
    }

    void hostVersion() {
        RealVersionQuery version;
        quint8 record[148] = {};
        qToLittleEndian<quint32>(148, record);
        QVERIFY(version.getVersionEx(record));
        QCOMPARE(qFromLittleEndian<quint32>(record + 16), 2u);

        // The memory is again 148 bytes, but the record claims 156. The claim alone must cause the
        // refusal, and the field at offset 16 must stay 0.
        quint8 wrong[148] = {};
        qToLittleEndian<quint32>(156, wrong);
        QVERIFY(!version.getVersionEx(wrong));
        QCOMPARE(qFromLittleEndian<quint32>(wrong + 16), 0u);
    }

    void dialerCommandLines_data() {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<bool>("isDialer");
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("rasphone") << "rasphone -t \"Office\"" << true << QByteArray("Office");
        QTest::newRow("rundll32") << "rundll32 rnaui.dll,RnaDial \"Home\"" << true
                                  << QByteArray("Home");
        QTest::newRow("inner quote") << "rasphone -t \"a\"b\"" << true << QByteArray("a\"b");
        // An empty name is still a dialer line, which is why the parser returns an optional and
        // not just a possibly empty name.
        QTest::newRow("empty name") << "rasphone -t \"\"" << true << QByteArray();
        QTest::newRow("spaces kept") << "rasphone -t \" x \"" << true << QByteArray(" x ");
        QTest::newRow("Latin-1 name")
            << QString::fromLatin1("rasphone -t \"B\xfcro\"") << true << QByteArray("B\xfcro");
        QTest::newRow("no closing quote") << "rasphone -t \"Office" << false << QByteArray();
        // The opening quote is also the last character here and must not count as the closing one
        // too.
        QTest::newRow("one quote only") << "rasphone -t \"" << false << QByteArray();
        QTest::newRow("text after quote") << "rasphone -t \"Office\" x" << false << QByteArray();
        QTest::newRow("no opening quote") << "rasphone -t Office\"" << false << QByteArray();
        QTest::newRow("other program") << "notepad \"Office\"" << false << QByteArray();
        QTest::newRow("empty") << "" << false << QByteArray();
    }
    void dialerCommandLines() {
        QFETCH(QString, commandLine);
        QFETCH(bool, isDialer);
        QFETCH(QByteArray, entry);
        const auto parsed = DialerLauncher::dialerEntry(commandLine);
        QCOMPARE(parsed.has_value(), isDialer);
        if (isDialer)
            QCOMPARE(*parsed, entry);
    }

    void launcherDialsThroughTheBackend() {
        ScriptedBackend backend;
        DialerLauncher launcher(backend);
        launcher.launch("rasphone -t \"Office\"", WindowStyle::NormalFocus);
        launcher.launch("rundll32 rnaui.dll,RnaDial \"Home\"", WindowStyle::MinimizedFocus);
        // An empty line leaves no trace in the dial list. The two lines before it differ in window
        // style, which does not change what is dialled.
        launcher.launch("", WindowStyle::NormalFocus);
        QCOMPARE(backend.dials, (QList<QByteArray>{"Office", "Home"}));
    }

    // Only the two dialer lines mean anything; every other line starts nothing at all.
    void launcherRefusesEveryOtherCommandLine() {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("started"));
        ScriptedBackend backend;
        DialerLauncher launcher(backend);
        // If a line were run as a program or through a shell, touch would create the marker. The
        // last line starts as a valid dialer line, so it also shows that text after the closing
        // quote stops the dial.
        for (const QString& line :
             {QStringLiteral("touch ") + marker, QStringLiteral("/usr/bin/touch ") + marker,
              QStringLiteral("rasphone -t Office"),
              QStringLiteral("rasphone -t \"Office\"; touch ") + marker}) {
            launcher.launch(line, WindowStyle::NormalFocus);
        }
        // A started process would need a moment to create the marker. Without this wait the check
        // could pass before the process had run.
        QTest::qWait(200);
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(backend.dials.isEmpty());
    }
};

KESTRO_TEST_MAIN(RasApiTest)
#include "test_backend_remote_access.moc"

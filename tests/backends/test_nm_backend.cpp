// The nm backend against the NetworkManager double on a private bus, driven the way the server
// drives it: queries between waits of the real event loop (RealTimeService), so the cache is
// only as current as the signals that those waits deliver.
#include "backends/nm_backend.h"
#include "backends/nm_dbus.h"
#include "backends/nm_fixture.h"
#include "fakes/test_main.h"
#include "platform/real_time_service.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

using namespace kestro;
using kestro::testing::NmDouble;
using kestro::testing::NmDoubleProfile;

namespace {

// An upper limit, not a delay: pollUntil returns as soon as its condition holds, so the full ten
// seconds pass only when the awaited thing does not happen.
constexpr int kTimeoutMs = 10000;

// Runs the event loop until `done` holds or `maxMs` is over. The condition is tested before the
// clock, so one that is true already succeeds even with a limit of 0, and whatever the last wait
// delivered still counts. `done` runs once per round; a predicate that takes something out of the
// backend has to store it, as those around takeDialFailure do.
template <typename Predicate>
bool pollUntil(TimeService& time, Predicate done, int maxMs = kTimeoutMs) {
    const qint64 deadline = time.monotonicMs() + maxMs;
    while (!done()) {
        if (time.monotonicMs() >= deadline)
            return false;
        // Without these two calls the loop would compare the same cached answers until the
        // deadline. The wait is kept short so that the deadline and conditions that depend only on
        // the clock are looked at again when no signal comes.
        time.pumpEvents();
        time.waitForEvents(20);
    }
    return true;
}

// Looks the entry up in a fresh list on every call; the first match wins and nullopt means that it
// is not listed. Tests that dereference the result directly do so right after a pollUntil that saw
// the entry, with no event loop run in between.
std::optional<quint32> handleOf(NmBackend& backend, const QByteArray& name) {
    for (const auto& connection : backend.activeConnections()) {
        if (connection.entryName == name)
            return connection.handle;
    }
    return std::nullopt;
}

// The distinct states of `handle` as polled until Connected, Disconnected or it leaves the list.
QList<quint32> followStates(TimeService& time, NmBackend& backend, const QByteArray& name) {
    QList<quint32> seen;
    // The result is not needed here: after a timeout the lookup below finds nothing, and the empty
    // list returned makes the caller's comparison fail.
    pollUntil(time, [&] { return handleOf(backend, name).has_value(); });
    const auto handle = handleOf(backend, name);
    if (!handle)
        return seen;
    // The handle is fixed from here on, so the states are those of this one activation. If it
    // leaves the list, connectionState gives nullopt and the wait ends with what was seen so far.
    pollUntil(time, [&] {
        const auto state = backend.connectionState(*handle);
        if (!state)
            return true;
        // Drops only repeats in a row: polls of 1, 1, 2, 2, 14 give 1, 2, 14, while a return to an
        // earlier state would be recorded again.
        if (seen.isEmpty() || seen.last() != *state)
            seen << *state;
        return *state == ConnState::Connected || *state == ConnState::Disconnected;
    });
    return seen;
}

// The paths in NetworkManager's ActiveConnections, read by the test (blocking is fine here).
QStringList managerActiveConnections(const NmDouble& double_) {
    // Asks the double directly instead of the backend. The answer therefore also has the
    // connections that the backend leaves out, such as the LAN, and shows what really happened on
    // the other side of the bus.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"),
        QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.NetworkManager") << QStringLiteral("ActiveConnections");
    const QDBusMessage reply = double_.bus().call(get);
    QStringList paths;
    // A reply without arguments becomes an empty list. The callers notice, since they expect at
    // least one path.
    if (reply.arguments().isEmpty())
        return paths;
    // Get wraps the property in a variant. Qt has no built-in conversion for an array of object
    // paths inside it and hands over a QDBusArgument, which has to be streamed into the list.
    const QVariant value = reply.arguments().at(0).value<QDBusVariant>().variant();
    QList<QDBusObjectPath> list;
    value.value<QDBusArgument>() >> list;
    for (const QDBusObjectPath& path : list)
        paths << path.path();
    return paths;
}

}  // namespace

// Lets the optional be a column type for addColumn and QFETCH. The macro specialises a template of
// Qt's global namespace, so it stands outside the anonymous one and before the first use.
Q_DECLARE_METATYPE(std::optional<quint32>)

class NmBackendTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test finds these slots by name: initTestCase runs once, init and cleanup run around every
    // data row, and a slot ending in _data fills the table of the test it is named after. Each row
    // thus starts with a new double and no backend.
    void initTestCase();
    void init();
    void cleanup();

    void stateTable_data();
    void stateTable();

    void reasonTexts_data();
    void reasonTexts();
    void typesFromSetting_data();
    void typesFromSetting();

    void phonebookFiltersByType_data();
    void phonebookFiltersByType();
    void duplicateAndNonLatin1Ids();
    void profilesAddedAndRemovedWhileRunning();
    void dialMovesThroughStates_data();
    void dialMovesThroughStates();
    void dialOfUnknownOrBusyEntryChangesNothing();
    void countersOfTheIpInterface();
    void hangUpLeavesAtOnceAndKeepsTheLan();
    void refusedProfileFailsOnce();
    void failingDeviceReportsItsReason_data();
    void failingDeviceReportsItsReason();
    void deactivatedBeforeUpReportsItsReason();
    void lineDropLeavesTheList();
    void networkManagerRestart();

  private:
    // Returns false instead of failing the test itself, so that the QVERIFY around the call
    // reports the failing test's own line and leaves that test. An empty `types` means the default
    // types.
    bool startDouble(const QList<NmDoubleProfile>& profiles = NmDouble::standardProfiles(),
                     const QStringList& types = {});

    // Declared before the backend that is built with it, and so destroyed after it, should the
    // members ever go without cleanup().
    RealTimeService time_;
    std::unique_ptr<NmDouble> double_;
    std::unique_ptr<NmBackend> backend_;
};

void NmBackendTest::initTestCase() {
    // A skip in initTestCase skips the whole class, the tables that need no bus included.
    if (!NmDouble::available())
        QSKIP("python3-dbusmock or dbus-daemon is missing");
}

void NmBackendTest::init() {
    // Only constructed here, not started: the tests of the static functions never need the bus,
    // and the others choose their profiles in startDouble.
    double_ = std::make_unique<NmDouble>();
}

void NmBackendTest::cleanup() {
    // The backend goes first, while the bus of the double that made it is still there. Qt Test
    // calls cleanup after a failed test too, so nothing is carried into the next one.
    backend_.reset();
    double_.reset();
}

bool NmBackendTest::startDouble(const QList<NmDoubleProfile>& profiles, const QStringList& types) {
    if (!double_->start(profiles)) {
        qWarning().noquote() << double_->error();
        return false;
    }
    backend_ = double_->makeBackend(time_, types);
    // The tests query right after this call, and without a snapshot the phonebook would still be
    // empty. A timeout here is reported as a failed start.
    return backend_->waitForSnapshot(kTimeoutMs);
}

void NmBackendTest::stateTable_data() {
    // The columns are checked against the type of each streamed value, hence the 1u for quint32
    // and the `dev` helper for the optional; a bare number in the device column would not match.
    // `none` means that no device is known.
    QTest::addColumn<quint32>("activeState");
    QTest::addColumn<bool>("vpn");
    QTest::addColumn<std::optional<quint32>>("deviceState");
    QTest::addColumn<quint32>("expected");
    const std::optional<quint32> none;
    const auto dev = [](quint32 s) { return std::optional<quint32>(s); };
    // activating (1) with the device in each state
    QTest::newRow("no device yet") << 1u << false << none << 0u;
    // While the active connection says 1, the device decides. Below 40 nothing has begun and the
    // result stays 0; 40, 50 and 60 have results of their own; 70 to 90 share 14.
    QTest::newRow("unknown 0") << 1u << false << dev(0) << 0u;
    QTest::newRow("unavailable 20") << 1u << false << dev(20) << 0u;
    QTest::newRow("disconnected 30") << 1u << false << dev(30) << 0u;
    QTest::newRow("prepare 40") << 1u << false << dev(40) << 1u;
    QTest::newRow("config 50") << 1u << false << dev(50) << 2u;
    QTest::newRow("need-auth 60") << 1u << false << dev(60) << 5u;
    QTest::newRow("ip-config 70") << 1u << false << dev(70) << 14u;
    QTest::newRow("ip-check 80") << 1u << false << dev(80) << 14u;
    QTest::newRow("secondaries 90") << 1u << false << dev(90) << 14u;
    // The device is ahead of the active connection here: 100 already counts as connected although
    // the connection itself still says 1.
    QTest::newRow("activated 100") << 1u << false << dev(100) << 8192u;
    QTest::newRow("deactivating 110") << 1u << false << dev(110) << 8193u;
    // A device that is going down and one that failed both give 8193, the same value as an active
    // connection in state 3 or 4.
    QTest::newRow("failed 120") << 1u << false << dev(120) << 8193u;
    // the active connection's own state
    QTest::newRow("unknown, no device") << 0u << false << none << 0u;
    // From state 2 on the active connection overrules its device. With the device at 90, state 1
    // gives 14 (the secondaries row above), but state 2 gives 8192.
    QTest::newRow("active activated, device behind") << 2u << false << dev(90) << 8192u;
    QTest::newRow("active activated, no device") << 2u << false << none << 8192u;
    QTest::newRow("active deactivating") << 3u << false << dev(100) << 8193u;
    QTest::newRow("active deactivated") << 4u << false << none << 8193u;
    // a VPN: its own state only, whatever device it runs over
    QTest::newRow("vpn unknown") << 0u << true << none << 0u;
    QTest::newRow("vpn activating") << 1u << true << none << 2u;
    // The same input without the VPN flag gives 8192 (activated 100). The device belongs to the
    // connection underneath, and taking its state would report the tunnel as up too early.
    QTest::newRow("vpn activating over an up device") << 1u << true << dev(100) << 2u;
    QTest::newRow("vpn activated") << 2u << true << none << 8192u;
    QTest::newRow("vpn deactivating") << 3u << true << none << 8193u;
    QTest::newRow("vpn deactivated") << 4u << true << none << 8193u;
}

void NmBackendTest::stateTable() {
    QFETCH(quint32, activeState);
    QFETCH(bool, vpn);
    QFETCH(std::optional<quint32>, deviceState);
    QFETCH(quint32, expected);
    QCOMPARE(NmBackend::stateFor({activeState, vpn, deviceState}), expected);
}

void NmBackendTest::reasonTexts_data() {
    // The same number means different things in the two tables: 14 is ppp-failed for a device and
    // device-removed for an active connection. `ofDevice` picks the function.
    QTest::addColumn<bool>("ofDevice");
    QTest::addColumn<quint32>("reason");
    QTest::addColumn<QString>("expected");
    QTest::newRow("device: pppd cannot start")
        << true << 14u << QStringLiteral("PPP failed (reason 14, ppp-failed)");
    QTest::newRow("device: DHCP timeout")
        << true << 5u
        << QStringLiteral(
               "no IP configuration could be obtained (no address available, "
               "timeout, etc.) (reason 5, ip-config-unavailable)");
    QTest::newRow("device: none") << true << 0u
                                  << QStringLiteral("no reason given (reason 0, none)");
    // The boundary comes from the constant but the text has its number, 67. Whoever extends the
    // table has to change this row and the next one, which expects 68 to be unknown.
    QTest::newRow("device: the last value")
        << true << nm::kLastDeviceReason
        << QStringLiteral("the Wi-Fi P2P peer could not be found (reason 67, peer-not-found)");
    QTest::newRow("device: a value of a later NetworkManager")
        << true << nm::kLastDeviceReason + 1 << QStringLiteral("reason 68");
    // As a signed number this would be -1. The row makes sure that the range check works on the
    // unsigned value and that the text shows it unchanged.
    QTest::newRow("device: the largest value")
        << true << 4294967295u << QStringLiteral("reason 4294967295");
    QTest::newRow("active: unknown")
        << false << 0u << QStringLiteral("unknown reason (reason 0, unknown)");
    QTest::newRow("active: login failed")
        << false << 10u << QStringLiteral("authentication failed (reason 10, login-failed)");
    QTest::newRow("active: the last value")
        << false << nm::kLastActiveReason
        << QStringLiteral(
               "the device the connection depended on disappeared (reason 14, "
               "device-removed)");
    // An unknown number is no error: the text falls back to the bare number, here 15, one past the
    // last known reason.
    QTest::newRow("active: a value of a later NetworkManager")
        << false << nm::kLastActiveReason + 1 << QStringLiteral("reason 15");
}

void NmBackendTest::reasonTexts() {
    QFETCH(bool, ofDevice);
    QFETCH(quint32, reason);
    QFETCH(QString, expected);
    QCOMPARE(ofDevice ? nm::deviceReasonText(reason) : nm::activeReasonText(reason), expected);
}

void NmBackendTest::typesFromSetting_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("warning");  // the one stderr line, if any
    // An empty setting gives an empty list, not the default types themselves; the backend takes
    // the empty list to mean the defaults.
    QTest::newRow("empty") << QString() << QStringList() << QString();
    QTest::newRow("nmcli's names")
        << QStringLiteral("ethernet,wifi,olpc-mesh")
        << QStringList{QStringLiteral("802-3-ethernet"), QStringLiteral("802-11-wireless"),
                       QStringLiteral("802-11-olpc-mesh")}
        << QString();
    // Blanks around a part are trimmed and empty parts dropped, so `,,` adds no empty type. The
    // order of the setting is kept.
    QTest::newRow("D-Bus names, blanks and empty parts")
        << QStringLiteral(" 802-3-ethernet ,,pppoe, ovs-bridge,loopback,6lowpan")
        << QStringList{QStringLiteral("802-3-ethernet"), QStringLiteral("pppoe"),
                       QStringLiteral("ovs-bridge"), QStringLiteral("loopback"),
                       QStringLiteral("6lowpan")}
        << QString();
    // Duplicates are removed after the translation to D-Bus names: `wifi` becomes 802-11-wireless,
    // which is there already. The first occurrence keeps its place.
    QTest::newRow("both names of one type count once")
        << QStringLiteral("802-11-wireless,wifi,gsm,gsm")
        << QStringList{QStringLiteral("802-11-wireless"), QStringLiteral("gsm")} << QString();
    // The comparison is case-sensitive: `ethernet` would be translated, `Ethernet` is not. The
    // name stays in the list all the same, so a type that the table does not know can still be
    // used.
    QTest::newRow("neither: kept, with one line")
        << QStringLiteral("gsm,Ethernet")
        << QStringList{QStringLiteral("gsm"), QStringLiteral("Ethernet")}
        << QStringLiteral(
               "kestro: KESTRO_NM_TYPES: Ethernet is no NetworkManager connection "
               "type; only profiles of exactly this type are dialed");
    // The list keeps the raw byte, while the message shows it as the four visible characters \x1b.
    // In the literal the escape ends before `p`, which is no hexadecimal digit.
    QTest::newRow("neither, with a control character")
        << QStringLiteral("pp\x1bpoe") << QStringList{QStringLiteral("pp\x1bpoe")}
        << QStringLiteral(
               "kestro: KESTRO_NM_TYPES: pp\\x1bpoe is no NetworkManager "
               "connection type; only profiles of exactly this type are dialed");
}

void NmBackendTest::typesFromSetting() {
    QFETCH(QString, setting);
    QFETCH(QStringList, expected);
    QFETCH(QString, warning);
    // Has to be registered before the call. Qt Test fails the test if the expected message does
    // not come, so this also checks that the warning is given.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(NmBackend::Options::typesFromSetting(setting), expected);
}

void NmBackendTest::phonebookFiltersByType_data() {
    QTest::addColumn<QString>("setting");  // as KESTRO_NM_TYPES; empty: the default types
    QTest::addColumn<QList<QByteArray>>("expected");
    // The LAN profile does exist in the double, as the ethernet rows below show, so its absence
    // here is the work of the type filter.
    QTest::newRow("default types: the LAN is not an uplink")
        << QString() << QList<QByteArray>{"Office", "Mobile", "Locked", "Broken", "Tunnel"};
    QTest::newRow("replaced list")
        << QStringLiteral("gsm,vpn") << QList<QByteArray>{"Mobile", "Tunnel"};
    QTest::newRow("ethernet by its D-Bus name")
        << QStringLiteral("802-3-ethernet") << QList<QByteArray>{"LAN"};
    QTest::newRow("ethernet by nmcli's name")
        << QStringLiteral("ethernet") << QList<QByteArray>{"LAN"};
    // A known type without a profile. startDouble must still succeed: an empty phonebook is a
    // valid snapshot and not the same as having none.
    QTest::newRow("wifi: no such profile") << QStringLiteral("wifi") << QList<QByteArray>{};
}

void NmBackendTest::phonebookFiltersByType() {
    QFETCH(QString, setting);
    QFETCH(QList<QByteArray>, expected);
    QVERIFY(
        startDouble(NmDouble::standardProfiles(), NmBackend::Options::typesFromSetting(setting)));
    QCOMPARE(backend_->phonebookEntries(), expected);
}

void NmBackendTest::duplicateAndNonLatin1Ids() {
    // One line for the name that cannot travel on the wire, however often the phonebook is read.
    QTest::ignoreMessage(QtWarningMsg,
                         "kestro: the NetworkManager profile "
                         "\\u0414\\u0430\\u0447\\u0430 cannot be requested: "
                         "its name does not fit in Latin-1");
    // The five profiles cover one case each: the first Office, a second one of another type, a
    // name that fits in Latin-1, one that does not, and a type outside the defaults. There is no
    // LAN among them, so nothing is active at the start.
    QVERIFY(startDouble({
        {QStringLiteral("Office"), QStringLiteral("pppoe"), QStringLiteral("ppp0"),
         QStringLiteral("normal")},
        {QStringLiteral("Office"), QStringLiteral("gsm"), QStringLiteral("cdc-wdm0:wwan0"),
         QStringLiteral("normal")},
        {QStringLiteral("Caf\u00e9"), QStringLiteral("pppoe"), QStringLiteral("ppp1"),
         QStringLiteral("normal")},
        {QStringLiteral("\u0414\u0430\u0447\u0430"), QStringLiteral("pppoe"),
         QStringLiteral("ppp2"), QStringLiteral("normal")},
        {QStringLiteral("Wifi"), QStringLiteral("802-11-wireless"), QStringLiteral("wlan0"),
         QStringLiteral("normal")},
    }));
    // Five profiles leave two names: the second Office is merged with the first, and the e with an
    // accent travels as the single byte e9.
    QCOMPARE(backend_->phonebookEntries(), (QList<QByteArray>{"Office", "Caf\xe9"}));
    QCOMPARE(backend_->phonebookEntries(), (QList<QByteArray>{"Office", "Caf\xe9"}));

    // The first Office is dialed: the PPPoE profile, whose device is ppp0.
    backend_->dial("Office");
    QVERIFY(pollUntil(time_, [&] { return handleOf(*backend_, "Office").has_value(); }));
    const QStringList actives = managerActiveConnections(*double_);
    // With no LAN in this double, the one path must belong to the dialed Office.
    QCOMPARE(actives.size(), 1);
    // The name cannot tell the two Offices apart, so the type of the active connection is read:
    // pppoe for the first, gsm for the second.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"), actives.first(),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.NetworkManager.Connection.Active")
        << QStringLiteral("Type");
    const QDBusMessage reply = double_->bus().call(get);
    // value(0) gives an invalid variant when the reply is empty, which turns into an empty string
    // and fails the comparison instead of hitting an assertion in at(0).
    QCOMPARE(reply.arguments().value(0).value<QDBusVariant>().variant().toString(),
             QStringLiteral("pppoe"));
}

void NmBackendTest::profilesAddedAndRemovedWhileRunning() {
    QVERIFY(startDouble());
    // The reply is checked so that a refused AddProfile fails here and not as a timeout in the
    // wait below.
    QVERIFY(double_
                ->control(QStringLiteral("AddProfile"),
                          {QStringLiteral("Later"), QStringLiteral("pppoe"), QStringLiteral("ppp7"),
                           QStringLiteral("normal")})
                .type() == QDBusMessage::ReplyMessage);
    QVERIFY(pollUntil(time_, [&] { return backend_->phonebookEntries().contains("Later"); }));
    // A profile added later goes to the end; the order of the others stays as it was.
    QCOMPARE(backend_->phonebookEntries().last(), QByteArray("Later"));
    double_->control(QStringLiteral("RemoveProfile"), {QStringLiteral("Office")});
    QVERIFY(pollUntil(time_, [&] { return !backend_->phonebookEntries().contains("Office"); }));
}

void NmBackendTest::dialMovesThroughStates_data() {
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QList<quint32>>("expected");
    // The values are those of the state table: device 40 gives 1, 50 gives 2, 70 to 90 give 14 and
    // 100 gives 8192.
    QTest::newRow("pppoe") << QByteArray("Office") << QList<quint32>{1, 2, 14, 8192};
    QTest::newRow("modem asks for a secret")
        << QByteArray("Mobile") << QList<quint32>{1, 2, 5, 14, 8192};
    // A VPN has no device states to pass through. Its own state 1 maps to 2 and its state 2 to
    // 8192, so the list starts at 2.
    QTest::newRow("vpn without a device") << QByteArray("Tunnel") << QList<quint32>{2, 8192};
}

void NmBackendTest::dialMovesThroughStates() {
    QFETCH(QByteArray, entry);
    QFETCH(QList<quint32>, expected);
    QVERIFY(startDouble());
    QVERIFY(backend_->activeConnections().isEmpty());
    backend_->dial(entry);
    // dial() returns at once: nothing is listed before the event loop has run.
    QVERIFY(backend_->activeConnections().isEmpty());
    QList<quint32> seen = followStates(time_, *backend_, entry);
    // The connection may be seen before its device has taken it up.
    while (!seen.isEmpty() && seen.first() == ConnState::OpenPort)
        seen.removeFirst();
    // The lists must match exactly, so this relies on the double staying in each state for longer
    // than one round of polling.
    QCOMPARE(seen, expected);
    QCOMPARE(backend_->activeConnections().size(), 1);
    // The LAN is active too, but it is neither listed nor given a handle: a new backend's first
    // dial gets 1.
    QCOMPARE(backend_->activeConnections().first().handle, 1u);
    QCOMPARE(backend_->takeDialFailure(entry), std::nullopt);
}

void NmBackendTest::dialOfUnknownOrBusyEntryChangesNothing() {
    QVERIFY(startDouble());
    backend_->dial("Nowhere");
    backend_->dial("LAN");  // not an uplink
    backend_->dial("Office");
    // No event loop has run since the dial before it, so the activation is not listed yet. The
    // backend has to remember the pending dial by itself to ignore this one.
    backend_->dial("Office");  // the first activation is still on its way
    QVERIFY(pollUntil(time_, [&] {
        const auto handle = handleOf(*backend_, "Office");
        return handle && backend_->connectionState(*handle) == ConnState::Connected;
    }));
    backend_->dial("Office");  // up already
    // To show that nothing happens takes a fixed wait: half a second for an unwanted activation to
    // appear. The condition is just the clock, so the result needs no check.
    const qint64 until = time_.monotonicMs() + 500;
    pollUntil(time_, [&] { return time_.monotonicMs() >= until; });
    QCOMPARE(backend_->activeConnections().size(), 1);
    // Counted at NetworkManager, because a wrongly activated LAN would not show in the backend's
    // own list.
    QCOMPARE(managerActiveConnections(*double_).size(), 2);  // LAN and Office
}

void NmBackendTest::countersOfTheIpInterface() {
    QVERIFY(startDouble());
    // Nothing has been dialed, so handle 1 does not exist yet. An unknown handle gives nullopt,
    // not counters of 0.
    QCOMPARE(backend_->byteCounters(1), std::nullopt);
    // The modem's data runs over wwan0, not over the control device cdc-wdm0.
    double_->control(QStringLiteral("SetRate"), {QStringLiteral("Mobile"), 100000u});
    backend_->dial("Mobile");
    QVERIFY(pollUntil(time_, [&] {
        const auto handle = handleOf(*backend_, "Mobile");
        return handle && backend_->connectionState(*handle) == ConnState::Connected;
    }));
    const quint32 handle = *handleOf(*backend_, "Mobile");
    // Being connected does not mean that traffic has been reported; the counters follow with later
    // signals. The dereference relies on the connection staying listed.
    QVERIFY(pollUntil(time_, [&] { return backend_->byteCounters(handle)->transmitted > 0; }));
    const auto first = *backend_->byteCounters(handle);
    // Both directions must have grown within one reading, compared with the copy taken above. A
    // counter that was read once and then stood still would time out.
    QVERIFY(pollUntil(time_, [&] {
        const auto now = *backend_->byteCounters(handle);
        return now.transmitted > first.transmitted && now.received > first.received;
    }));
}

void NmBackendTest::hangUpLeavesAtOnceAndKeepsTheLan() {
    QVERIFY(startDouble());
    // The baseline for the wait after the hang-up. Comparing whole lists shows both that Office is
    // gone and that the LAN's active connection is still the same one.
    const QStringList lanOnly = managerActiveConnections(*double_);
    QCOMPARE(lanOnly.size(), 1);
    backend_->dial("Office");
    QVERIFY(pollUntil(time_, [&] {
        const auto handle = handleOf(*backend_, "Office");
        return handle && backend_->connectionState(*handle) == ConnState::Connected;
    }));
    const quint32 handle = *handleOf(*backend_, "Office");

    backend_->hangUp(handle + 1);  // unknown: nothing happens
    QCOMPARE(backend_->activeConnections().size(), 1);
    // The checks below follow without an event loop run, so the backend must drop the entry by
    // itself and not wait for NetworkManager's answer.
    backend_->hangUp(handle);
    QVERIFY(backend_->activeConnections().isEmpty());
    QCOMPARE(backend_->connectionState(handle), std::nullopt);
    QCOMPARE(backend_->byteCounters(handle), std::nullopt);
    // NetworkManager takes its time to deactivate, so unlike the backend's list this one has to be
    // polled.
    QVERIFY(pollUntil(time_, [&] { return managerActiveConnections(*double_) == lanOnly; }));
    QCOMPARE(backend_->takeDialFailure("Office"), std::nullopt);

    // A new dial gets a new handle.
    backend_->dial("Office");
    QVERIFY(pollUntil(time_, [&] { return handleOf(*backend_, "Office").has_value(); }));
    // Handles are not reused: if the first dial had 1, this one gets 2. A caller that still holds
    // the old handle cannot reach the new connection with it.
    QCOMPARE(*handleOf(*backend_, "Office"), handle + 1);
}

void NmBackendTest::refusedProfileFailsOnce() {
    QVERIFY(startDouble());
    backend_->dial("Locked");
    std::optional<QString> failure;
    // Taking the failure removes it, so the predicate stores it in `failure` for the checks below.
    QVERIFY(pollUntil(time_,
                      [&] { return (failure = backend_->takeDialFailure("Locked")).has_value(); }));
    // Both the D-Bus error name and its message must be in the text.
    QVERIFY2(failure->contains(QStringLiteral("org.freedesktop.NetworkManager.PermissionDenied")),
             qPrintable(*failure));
    QVERIFY2(failure->contains(QStringLiteral("Not authorized")), qPrintable(*failure));
    QCOMPARE(backend_->takeDialFailure("Locked"), std::nullopt);
    QVERIFY(backend_->activeConnections().isEmpty());
}

void NmBackendTest::failingDeviceReportsItsReason_data() {
    QTest::addColumn<QString>("behaviour");
    QTest::addColumn<QString>("expected");
    const QString ppp = QStringLiteral(
        "NetworkManager: the device ppp2 failed: PPP failed (reason 14, ppp-failed)");
    // NetworkManager 1.42 sends State, then StateReason, then StateChanged; other versions
    // and bus timing may bring them in another order.
    QTest::newRow("State first") << QStringLiteral("fails reason=14 order=props") << ppp;
    QTest::newRow("StateReason first") << QStringLiteral("fails reason=14 order=reason") << ppp;
    QTest::newRow("StateChanged first") << QStringLiteral("fails reason=14 order=signal") << ppp;
    QTest::newRow("DHCP timeout")
        << QStringLiteral("fails reason=5")
        << QStringLiteral(
               "NetworkManager: the device ppp2 failed: no IP configuration could be "
               "obtained (no address available, timeout, etc.) (reason 5, "
               "ip-config-unavailable)");
    // Without a reason the failure is still reported, only without the part after "failed"; the
    // backend must not wait for the reason forever.
    QTest::newRow("a reason that never comes")
        << QStringLiteral("fails reason=14 order=bare")
        << QStringLiteral("NetworkManager: the device ppp2 failed");
}

void NmBackendTest::failingDeviceReportsItsReason() {
    QFETCH(QString, behaviour);
    QFETCH(QString, expected);
    QVERIFY(startDouble(
        {{QStringLiteral("Broken"), QStringLiteral("pppoe"), QStringLiteral("ppp2"), behaviour}}));
    backend_->dial("Broken");
    QVERIFY(pollUntil(time_, [&] { return handleOf(*backend_, "Broken").has_value(); }));
    std::optional<QString> failure;
    QVERIFY(pollUntil(time_,
                      [&] { return (failure = backend_->takeDialFailure("Broken")).has_value(); }));
    QCOMPARE(*failure, expected);
    // The failure may be readable before the connection has left the list, hence a wait of its
    // own. Leaving the list must not record a second failure, which the last line checks.
    QVERIFY(pollUntil(time_, [&] { return backend_->activeConnections().isEmpty(); }));
    QCOMPARE(backend_->takeDialFailure("Broken"), std::nullopt);
}

// NetworkManager sends the active connection's State before StateChanged, which alone has
// the reason.
void NmBackendTest::deactivatedBeforeUpReportsItsReason() {
    // The empty device string makes this a VPN without a device, so the reason can only come from
    // the active connection itself.
    QVERIFY(startDouble({{QStringLiteral("Tunnel"), QStringLiteral("vpn"), QString(),
                          QStringLiteral("vpn steps=100:4 reason=10")}}));
    backend_->dial("Tunnel");
    std::optional<QString> failure;
    QVERIFY(pollUntil(time_,
                      [&] { return (failure = backend_->takeDialFailure("Tunnel")).has_value(); }));
    // Reason 10 is looked up among the active connection's reasons. A text built as soon as State
    // arrived would lack the part after the colon.
    QCOMPARE(*failure, QStringLiteral("NetworkManager deactivated the connection before it came "
                                      "up: authentication failed (reason 10, login-failed)"));
    QVERIFY(pollUntil(time_, [&] { return backend_->activeConnections().isEmpty(); }));
}

void NmBackendTest::lineDropLeavesTheList() {
    QVERIFY(startDouble());
    backend_->dial("Office");
    QVERIFY(pollUntil(time_, [&] {
        const auto handle = handleOf(*backend_, "Office");
        return handle && backend_->connectionState(*handle) == ConnState::Connected;
    }));
    // The line ends from NetworkManager's side, without a hangUp, so the backend learns of it only
    // through signals.
    double_->control(QStringLiteral("DropConnection"), {QStringLiteral("Office")});
    QVERIFY(pollUntil(time_, [&] { return backend_->activeConnections().isEmpty(); }));
    // It came up, so its end is no failed dial.
    QCOMPARE(backend_->takeDialFailure("Office"), std::nullopt);
}

void NmBackendTest::networkManagerRestart() {
    QVERIFY(startDouble());
    // Checked while NetworkManager runs, so that the negative answer during the restart means
    // something.
    QVERIFY(NmBackend::nmAvailable(double_->bus(), time_));
    backend_->dial("Office");
    QVERIFY(pollUntil(time_, [&] { return handleOf(*backend_, "Office").has_value(); }));
    const quint32 handle = *handleOf(*backend_, "Office");

    double_->control(QStringLiteral("Restart"), {1500u});
    // While it is gone: no profiles, no connections, and NetworkManager is not available.
    QVERIFY(pollUntil(time_, [&] { return backend_->phonebookEntries().isEmpty(); }));
    // Not polled: profiles, connections and the snapshot have to vanish in the same step. A client
    // must never see connections without a phonebook.
    QVERIFY(backend_->activeConnections().isEmpty());
    QVERIFY(!backend_->hasSnapshot());
    QVERIFY(!NmBackend::nmAvailable(double_->bus(), time_));
    // Back: a fresh snapshot, and handles go on counting.
    QVERIFY(pollUntil(time_, [&] { return backend_->hasSnapshot(); }));
    QCOMPARE(backend_->phonebookEntries(),
             (QList<QByteArray>{"Office", "Mobile", "Locked", "Broken", "Tunnel"}));
    QVERIFY(backend_->activeConnections().isEmpty());  // the LAN is up, but no uplink
    backend_->dial("Office");
    QVERIFY(pollUntil(time_, [&] { return handleOf(*backend_, "Office").has_value(); }));
    // The handle counter outlives the restart although everything else is read anew, so a handle
    // from before it cannot name the new connection.
    QCOMPARE(*handleOf(*backend_, "Office"), handle + 1);
}

// The moc include below is needed because the Q_OBJECT class is defined in this .cpp and not in a
// header.
KESTRO_TEST_MAIN(NmBackendTest)
#include "test_nm_backend.moc"

/*
 * Decodes the values NetworkManager sends over D-Bus into plain Qt types, and turns its reason
 * numbers and connection type names into strings. Each converter first checks the exact type or
 * D-Bus signature of the QVariant it is given; on a mismatch it reads nothing and gives an empty
 * container, nullopt or the caller's fallback, so malformed input looks like absent data.
 * argumentAt() fits in front of the converters, because the invalid QVariant it gives for a
 * missing argument takes that same mismatch path. The lookup tables are constants; those of
 * reasons are checked at compile time, which is what lets reasonText() index them directly by
 * number.
 */
#include "backends/nm_dbus.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <array>
#include <cstddef>
#include <optional>

namespace kestro::nm {

namespace {

// One value of a reason enumeration: NetworkManager's name for it and our text for a user.
struct Reason {
    // Must equal the row's index in its table, since lookups go by position and never search for
    // this number.
    quint32 number;
    // Printed in parentheses after the text; has to be unique within its table.
    const char* name;
    // Goes through QString::arg() before the number and name are filled in, so it must not contain
    // place markers such as %2.
    const char* text;
};

// NMDeviceStateReason, every value, in order.
constexpr auto kDeviceReasons = std::to_array<Reason>({
    {0, "none", "no reason given"},
    {1, "unknown", "unknown error"},
    {2, "now-managed", "the device is now managed"},
    {3, "now-unmanaged", "the device is now unmanaged"},
    {4, "config-failed", "the device could not be prepared for configuration"},
    {5, "ip-config-unavailable",
     "no IP configuration could be obtained (no address available, timeout, etc.)"},
    {6, "ip-config-expired", "the IP configuration is no longer valid"},
    {7, "no-secrets", "secrets were needed but not provided"},
    {8, "supplicant-disconnect", "the 802.1X supplicant disconnected"},
    {9, "supplicant-config-failed", "the 802.1X supplicant could not be configured"},
    {10, "supplicant-failed", "the 802.1X supplicant failed"},
    {11, "supplicant-timeout", "the 802.1X supplicant took too long to authenticate"},
    {12, "ppp-start-failed", "the PPP service could not be started"},
    {13, "ppp-disconnect", "the PPP service disconnected"},
    {14, "ppp-failed", "PPP failed"},
    {15, "dhcp-start-failed", "the DHCP client could not be started"},
    {16, "dhcp-error", "DHCP client error"},
    {17, "dhcp-failed", "the DHCP client failed"},
    {18, "shared-start-failed", "the connection sharing service could not be started"},
    {19, "shared-failed", "the connection sharing service failed"},
    {20, "autoip-start-failed", "the AutoIP service could not be started"},
    {21, "autoip-error", "AutoIP service error"},
    {22, "autoip-failed", "the AutoIP service failed"},
    {23, "modem-busy", "the line is busy"},
    {24, "modem-no-dial-tone", "no dial tone"},
    {25, "modem-no-carrier", "no carrier could be established"},
    {26, "modem-dial-timeout", "dialing timed out"},
    {27, "modem-dial-failed", "dialing failed"},
    {28, "modem-init-failed", "the modem could not be initialised"},
    {29, "gsm-apn-failed", "the APN could not be selected"},
    {30, "gsm-registration-not-searching", "the modem is not searching for networks"},
    {31, "gsm-registration-denied", "registration with the network was denied"},
    {32, "gsm-registration-timeout", "registration with the network timed out"},
    {33, "gsm-registration-failed", "registration with the requested network failed"},
    {34, "gsm-pin-check-failed", "the PIN check failed"},
    {35, "firmware-missing", "firmware the device needs may be missing"},
    {36, "removed", "the device was removed"},
    {37, "sleeping", "NetworkManager went to sleep"},
    {38, "connection-removed", "the device's active connection went away"},
    {39, "user-requested", "disconnected by a user or a client"},
    {40, "carrier", "the carrier or link changed"},
    {41, "connection-assumed", "the device's existing connection was taken over"},
    {42, "supplicant-available", "the 802.1X supplicant is now available"},
    {43, "modem-not-found", "the modem could not be found"},
    {44, "bt-failed", "the Bluetooth connection failed or timed out"},
    {45, "gsm-sim-not-inserted", "no SIM card in the modem"},
    {46, "gsm-sim-pin-required", "the SIM card needs its PIN"},
    {47, "gsm-sim-puk-required", "the SIM card needs its PUK"},
    {48, "gsm-sim-wrong", "wrong SIM card"},
    {49, "infiniband-mode", "the InfiniBand device does not support connected mode"},
    {50, "dependency-failed", "a connection this one depends on failed"},
    {51, "br2684-failed", "the RFC 2684 Ethernet-over-ADSL bridge failed"},
    {52, "modem-manager-unavailable", "ModemManager is not running"},
    {53, "ssid-not-found", "the Wi-Fi network could not be found"},
    {54, "secondary-connection-failed", "a secondary connection of the base connection failed"},
    {55, "dcb-fcoe-failed", "DCB or FCoE setup failed"},
    {56, "teamd-control-failed", "teamd control failed"},
    {57, "modem-failed", "the modem failed or is no longer available"},
    {58, "modem-available", "the modem is now ready"},
    {59, "sim-pin-incorrect", "the SIM PIN was wrong"},
    {60, "new-activation", "a new activation was queued"},
    {61, "parent-changed", "the device's parent changed"},
    {62, "parent-managed-changed", "the management of the device's parent changed"},
    {63, "ovsdb-failed", "the Open vSwitch database could not be reached"},
    {64, "ip-address-duplicate", "a duplicate IP address was detected"},
    {65, "ip-method-unsupported", "the chosen IP method is not supported"},
    {66, "sriov-configuration-failed", "the SR-IOV parameters could not be configured"},
    {67, "peer-not-found", "the Wi-Fi P2P peer could not be found"},
});

// NMActiveConnectionStateReason, every value, in order.
constexpr auto kActiveReasons = std::to_array<Reason>({
    {0, "unknown", "unknown reason"},
    {1, "none", "no reason given"},
    {2, "user-disconnected", "disconnected by a user"},
    {3, "device-disconnected", "the device of the connection was disconnected"},
    {4, "service-stopped", "the VPN service stopped"},
    {5, "ip-config-invalid", "the IP configuration was not valid"},
    {6, "connect-timeout", "connecting to the VPN service timed out"},
    {7, "service-start-timeout", "the VPN service took too long to start"},
    {8, "service-start-failed", "the VPN service could not be started"},
    {9, "no-secrets", "secrets were needed but not provided"},
    {10, "login-failed", "authentication failed"},
    {11, "connection-removed", "the profile was deleted"},
    {12, "dependency-failed", "the master connection failed to activate"},
    {13, "device-realize-failed", "the software device could not be created"},
    {14, "device-removed", "the device the connection depended on disappeared"},
});

// Compares C strings in constant expressions, for the static_asserts below.
constexpr bool sameText(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    // The loop stops at the first difference or at the end of `a`. Both characters are equal here
    // only if both strings ended together, so a mere prefix does not match: "modem-failed" against
    // "modem-failed-x" ends up comparing the terminator with '-'.
    return *a == *b;
}

// Every value from 0 to `last` in its own row, in order, with a name and a text; no name twice.
template <std::size_t Size>
constexpr bool coversEveryValue(const std::array<Reason, Size>& table, quint32 last) {
    // With values counted from 0, a table ending at 67 needs 68 rows.
    if (table.size() != last + 1)
        return false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Catches a row that was skipped, swapped or repeated: if row 5 were missing, index 5
        // would hold number 6 and the check would fail.
        if (table[i].number != i || table[i].name[0] == '\0' || table[i].text[0] == '\0')
            return false;
        // Compares each name with the earlier ones only, so each pair is tested once. For 68 rows
        // that is 2278 comparisons, all done while compiling.
        for (std::size_t j = 0; j < i; ++j) {
            if (sameText(table[i].name, table[j].name))
                return false;
        }
    }
    return true;
}
// A new reason needs both a row at the end of the table and a higher last value; changing just one
// of them stops the build here.
static_assert(coversEveryValue(kDeviceReasons, kLastDeviceReason));
static_assert(coversEveryValue(kActiveReasons, kLastActiveReason));

// A template because the two tables differ in length and so in type.
template <std::size_t Size>
QString reasonText(const std::array<Reason, Size>& table, quint32 reason) {
    // A number beyond the table, as a newer NetworkManager may send, still gives a usable text:
    // device reason 68 becomes "reason 68".
    if (reason >= table.size())
        return QStringLiteral("reason %1").arg(reason);
    const Reason& row = table[reason];
    // Each arg() fills the lowest marker left, so the order of the calls matters. Device reason 7
    // gives "secrets were needed but not provided (reason 7, no-secrets)".
    return QStringLiteral("%1 (reason %2, %3)")
        .arg(QLatin1StringView(row.text))
        .arg(reason)
        .arg(QLatin1StringView(row.name));
}

// Connection types as nmcli names them, where its name differs from the D-Bus one.
struct TypeAlias {
    // The name a user may type; connectionTypeNamed() accepts it but never returns it.
    const char* shown;
    // The connection.type value returned in its place.
    const char* dbus;
};
constexpr auto kTypeAliases = std::to_array<TypeAlias>({
    {"ethernet", "802-3-ethernet"},
    {"wifi", "802-11-wireless"},
    {"olpc-mesh", "802-11-olpc-mesh"},
});

// Every connection.type of NetworkManager 1.42 (the base types of its settings).
constexpr auto kConnectionTypes = std::to_array<const char*>({
    "6lowpan",
    "802-11-olpc-mesh",
    "802-11-wireless",
    "802-3-ethernet",
    "adsl",
    "bluetooth",
    "bond",
    "bridge",
    "cdma",
    "dummy",
    "generic",
    "gsm",
    "infiniband",
    "ip-tunnel",
    "loopback",
    "macsec",
    "macvlan",
    "ovs-bridge",
    "ovs-interface",
    "ovs-port",
    "pppoe",
    "team",
    "tun",
    "veth",
    "vlan",
    "vpn",
    "vrf",
    "vxlan",
    "wifi-p2p",
    "wimax",
    "wireguard",
    "wpan",
});

// The QDBusArgument inside `value` when it has exactly `signature`.
std::optional<QDBusArgument> argumentOf(const QVariant& value, QLatin1StringView signature) {
    // Values QtDBus has already decoded to a plain type, and invalid ones, stop here.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    auto argument = value.value<QDBusArgument>();
    // Checked before any extraction, because the >> operators expect exactly the layout that the
    // callers go on to read.
    if (argument.currentSignature() != signature)
        return std::nullopt;
    return argument;
}

}  // namespace

// Reads a (state, reason) pair of two unsigned integers. A nullopt means the value was not such a
// pair, which differs from a pair whose reason is 0.
std::optional<StateReason> toStateReason(const QVariant& value) {
    const auto arg = argumentOf(value, QLatin1StringView("(uu)"));
    if (!arg)
        return std::nullopt;
    StateReason result;
    // The fields can be read only between beginStructure() and endStructure(), and in wire order:
    // state first, then reason.
    arg->beginStructure();
    *arg >> result.state >> result.reason;
    arg->endStructure();
    return result;
}

// Maps a user's type name to the D-Bus one: "wifi" gives "802-11-wireless", while "gsm" and
// "802-11-wireless" come back unchanged. The comparison is case-sensitive, so "WiFi" is unknown.
QString connectionTypeNamed(const QString& name) {
    for (const TypeAlias& alias : kTypeAliases) {
        if (name == QLatin1StringView(alias.shown))
            return QLatin1StringView(alias.dbus);
    }
    for (const char* type : kConnectionTypes) {
        if (name == QLatin1StringView(type))
            return name;
    }
    // An empty result tells the caller the name is unknown; no known type is empty.
    return {};
}

// Not interchangeable with activeReasonText(), as the two enumerations number alike reasons
// differently: "none" is 0 here and 1 there, "no-secrets" is 7 here and 9 there.
QString deviceReasonText(quint32 reason) {
    return reasonText(kDeviceReasons, reason);
}

QString activeReasonText(quint32 reason) {
    return reasonText(kActiveReasons, reason);
}

// Decodes object path to interface name to properties, the shape of a GetManagedObjects reply. A
// value of another signature gives the same empty map as a reply without objects.
ObjectMap toObjectMap(const QVariant& argument) {
    ObjectMap objects;
    const auto arg = argumentOf(argument, QLatin1StringView("a{oa{sa{sv}}}"));
    if (!arg)
        return objects;
    arg->beginMap();
    // atEnd() refers to the container being read, so each entry has to be closed with
    // endMapEntry() before the next test.
    while (!arg->atEnd()) {
        QDBusObjectPath path;
        InterfaceMap interfaces;
        arg->beginMapEntry();
        *arg >> path >> interfaces;
        arg->endMapEntry();
        // The wire key is an object path; the result is keyed by its plain string.
        objects.insert(path.path(), interfaces);
    }
    arg->endMap();
    return objects;
}

// The inner level of toObjectMap(): the interfaces of a single object with their properties.
InterfaceMap toInterfaceMap(const QVariant& argument) {
    InterfaceMap interfaces;
    if (const auto arg = argumentOf(argument, QLatin1StringView("a{sa{sv}}")))
        *arg >> interfaces;
    return interfaces;
}

QVariantMap toPropertyMap(const QVariant& argument) {
    QVariantMap properties;
    // The map may be decoded already or still be a QDBusArgument; both forms are accepted.
    if (argument.metaType() == QMetaType::fromType<QVariantMap>())
        return argument.toMap();
    if (const auto arg = argumentOf(argument, QLatin1StringView("a{sv}")))
        *arg >> properties;
    return properties;
}

QStringList toStringList(const QVariant& argument) {
    if (argument.metaType() == QMetaType::fromType<QStringList>())
        return argument.toStringList();
    QStringList list;
    if (const auto arg = argumentOf(argument, QLatin1StringView("as")))
        *arg >> list;
    return list;
}

// D-Bus has no null object path, and NetworkManager sends "/" to mean no object. That becomes an
// empty string, the same result as for a value of the wrong type, so callers need just one test
// for "none".
QString toPath(const QVariant& value) {
    QString path;
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        path = value.value<QDBusObjectPath>().path();
    } else if (value.metaType() == QMetaType::fromType<QString>()) {
        path = value.toString();
    }
    return path == QLatin1StringView("/") ? QString() : path;
}

// Keeps the order of the paths. Unlike toPath(), it leaves an element "/" as it is.
QStringList toPathList(const QVariant& value) {
    QStringList paths;
    if (value.metaType() == QMetaType::fromType<QList<QDBusObjectPath>>()) {
        for (const QDBusObjectPath& path : value.value<QList<QDBusObjectPath>>())
            paths << path.path();
        return paths;
    }
    if (const auto arg = argumentOf(value, QLatin1StringView("ao"))) {
        QList<QDBusObjectPath> list;
        *arg >> list;
        for (const QDBusObjectPath& path : list)
            paths << path.path();
    }
    return paths;
}

// Accepts only an exact unsigned 32-bit value; a signed integer or a numeric string gives
// `fallback`. So does the invalid QVariant of a property missing from a map, which lets a caller
// pass the current value to keep it.
quint32 toUInt(const QVariant& value, quint32 fallback) {
    if (value.metaType() == QMetaType::fromType<uint>())
        return value.toUInt();
    return fallback;
}

// `index` counts from 0 and must not be negative; only the upper end is checked.
QVariant argumentAt(const QDBusMessage& message, int index) {
    const QList<QVariant> arguments = message.arguments();
    return index < arguments.size() ? arguments.at(index) : QVariant();
}

}  // namespace kestro::nm

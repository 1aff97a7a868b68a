#pragma once

// The parts of NetworkManager's D-Bus interface that the nm backend uses: names, the few
// enumeration values it tells apart, and the unpacking of the property maps it receives.
// Values as NetworkManager documents them (NMDeviceState, NMActiveConnectionState,
// NMDeviceStateReason, NMActiveConnectionStateReason).

#include <QDBusMessage>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtGlobal>

#include <optional>

namespace kestro::nm {

inline const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
inline const QString kObjectManagerPath = QStringLiteral("/org/freedesktop");
inline const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
inline const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
inline const QString kSettings = QStringLiteral("org.freedesktop.NetworkManager.Settings");
inline const QString kProfile =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
inline const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
inline const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
inline const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");

// Device states (NMDeviceState).
namespace DeviceState {
constexpr quint32 Unknown = 0;
constexpr quint32 Unavailable = 20;
constexpr quint32 Disconnected = 30;
constexpr quint32 Prepare = 40;
constexpr quint32 Config = 50;
constexpr quint32 NeedAuth = 60;
constexpr quint32 IpConfig = 70;
constexpr quint32 IpCheck = 80;
constexpr quint32 Secondaries = 90;
constexpr quint32 Activated = 100;
constexpr quint32 Deactivating = 110;
constexpr quint32 Failed = 120;
}  // namespace DeviceState

// Active connection states (NMActiveConnectionState).
namespace ActiveState {
constexpr quint32 Unknown = 0;
constexpr quint32 Activating = 1;
constexpr quint32 Activated = 2;
constexpr quint32 Deactivating = 3;
constexpr quint32 Deactivated = 4;
}  // namespace ActiveState

// The highest reason values of NetworkManager 1.42's D-Bus API; every value from 0 to these has
// a name and a text of ours.
constexpr quint32 kLastDeviceReason = 67;  // peer-not-found
constexpr quint32 kLastActiveReason = 14;  // device-removed

// A device's state reason (NMDeviceStateReason) for a user: our text, then the number and
// NetworkManager's name, "PPP failed (reason 14, ppp-failed)"; "reason 99" for a value
// this table does not know.
QString deviceReasonText(quint32 reason);
// An active connection's state reason (NMActiveConnectionStateReason), in the same form:
// "authentication failed (reason 10, login-failed)".
QString activeReasonText(quint32 reason);

// A device's StateReason property: the state it entered and why.
struct StateReason {
    quint32 state = 0;
    quint32 reason = 0;
};
// The "(uu)" of a StateReason property; none for anything else.
std::optional<StateReason> toStateReason(const QVariant& value);

// The connection.type that NetworkManager's D-Bus API uses for `name`, which may be that
// D-Bus name itself ("802-3-ethernet") or the name nmcli shows ("ethernet"); empty when
// NetworkManager 1.42 has no such connection type.
QString connectionTypeNamed(const QString& name);

// interface name -> property map, as GetManagedObjects, InterfacesAdded and GetSettings give it.
using InterfaceMap = QMap<QString, QVariantMap>;
// object path -> its interfaces, as GetManagedObjects gives it.
using ObjectMap = QMap<QString, InterfaceMap>;

// Unpacking of message arguments. Each answers an empty value when the argument has another
// type, so that an unexpected reply is ignored rather than trusted.
ObjectMap toObjectMap(const QVariant& argument);
InterfaceMap toInterfaceMap(const QVariant& argument);
QVariantMap toPropertyMap(const QVariant& argument);
QStringList toStringList(const QVariant& argument);
// An object path ("o") or a string; empty for "/" and for anything else.
QString toPath(const QVariant& value);
// An array of object paths ("ao").
QStringList toPathList(const QVariant& value);
quint32 toUInt(const QVariant& value, quint32 fallback = 0);
// The argument at `index`, or an invalid variant.
QVariant argumentAt(const QDBusMessage& message, int index);

}  // namespace kestro::nm

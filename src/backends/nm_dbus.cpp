#include "backends/nm_dbus.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <array>
#include <optional>

namespace kestro::nm {

namespace {

// The reasons an uplink ends with; others are reported by number.
struct Reason {
    quint32 number;
    const char* name;
};

constexpr auto kDeviceReasons = std::to_array<Reason>({
    {1, "unknown"},
    {4, "config-failed"},
    {5, "ip-config-unavailable"},
    {6, "ip-config-expired"},
    {7, "no-secrets"},
    {12, "ppp-start-failed"},
    {13, "ppp-disconnect"},
    {14, "ppp-failed"},
    {15, "dhcp-start-failed"},
    {16, "dhcp-error"},
    {17, "dhcp-failed"},
    {23, "modem-busy"},
    {24, "modem-no-dial-tone"},
    {25, "modem-no-carrier"},
    {26, "modem-dial-timeout"},
    {27, "modem-dial-failed"},
    {28, "modem-init-failed"},
    {29, "gsm-apn-failed"},
    {31, "gsm-registration-denied"},
    {32, "gsm-registration-timeout"},
    {33, "gsm-registration-failed"},
    {34, "gsm-pin-check-failed"},
    {36, "removed"},
    {38, "connection-removed"},
    {39, "user-requested"},
    {40, "carrier"},
    {43, "modem-not-found"},
    {44, "bt-failed"},
    {45, "gsm-sim-not-inserted"},
    {46, "gsm-sim-pin-required"},
    {47, "gsm-sim-puk-required"},
    {48, "gsm-sim-wrong"},
    {50, "dependency-failed"},
    {51, "br2684-failed"},
    {52, "modem-manager-unavailable"},
    {57, "modem-failed"},
    {59, "sim-pin-incorrect"},
    {67, "peer-not-found"},
});

constexpr auto kActiveReasons = std::to_array<Reason>({
    {0, "unknown"},
    {1, "none"},
    {2, "user-disconnected"},
    {3, "device-disconnected"},
    {4, "service-stopped"},
    {5, "ip-config-invalid"},
    {6, "connect-timeout"},
    {7, "service-start-timeout"},
    {8, "service-start-failed"},
    {9, "no-secrets"},
    {10, "login-failed"},
    {11, "connection-removed"},
    {12, "dependency-failed"},
    {13, "device-realize-failed"},
    {14, "device-removed"},
});

template <typename Table>
QString reasonText(const Table& table, quint32 reason) {
    for (const auto& [number, name] : table) {
        if (number == reason)
            return QStringLiteral("%1 (%2)").arg(reason).arg(QLatin1StringView(name));
    }
    return QString::number(reason);
}

// The QDBusArgument inside `value` when it has exactly `signature`.
std::optional<QDBusArgument> argumentOf(const QVariant& value, QLatin1StringView signature) {
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != signature)
        return std::nullopt;
    return argument;
}

}  // namespace

QString deviceReasonText(quint32 reason) {
    return reasonText(kDeviceReasons, reason);
}

QString activeReasonText(quint32 reason) {
    return reasonText(kActiveReasons, reason);
}

ObjectMap toObjectMap(const QVariant& argument) {
    ObjectMap objects;
    const auto arg = argumentOf(argument, QLatin1StringView("a{oa{sa{sv}}}"));
    if (!arg)
        return objects;
    arg->beginMap();
    while (!arg->atEnd()) {
        QDBusObjectPath path;
        InterfaceMap interfaces;
        arg->beginMapEntry();
        *arg >> path >> interfaces;
        arg->endMapEntry();
        objects.insert(path.path(), interfaces);
    }
    arg->endMap();
    return objects;
}

InterfaceMap toInterfaceMap(const QVariant& argument) {
    InterfaceMap interfaces;
    if (const auto arg = argumentOf(argument, QLatin1StringView("a{sa{sv}}")))
        *arg >> interfaces;
    return interfaces;
}

QVariantMap toPropertyMap(const QVariant& argument) {
    QVariantMap properties;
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

QString toPath(const QVariant& value) {
    QString path;
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        path = value.value<QDBusObjectPath>().path();
    } else if (value.metaType() == QMetaType::fromType<QString>()) {
        path = value.toString();
    }
    return path == QLatin1StringView("/") ? QString() : path;
}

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

quint32 toUInt(const QVariant& value, quint32 fallback) {
    if (value.metaType() == QMetaType::fromType<uint>())
        return value.toUInt();
    return fallback;
}

QVariant argumentAt(const QDBusMessage& message, int index) {
    const QList<QVariant> arguments = message.arguments();
    return index < arguments.size() ? arguments.at(index) : QVariant();
}

}  // namespace kestro::nm

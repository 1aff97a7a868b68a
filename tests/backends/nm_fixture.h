// The NetworkManager double (tests/doubles/nm-double.sh) on a private bus, and the nm backend
// on that bus. Each NmDouble is one bus, one double and one sysfs root of its own; destroying
// it ends the double. Needs Debian's python3-dbusmock and dbus; available() says whether they
// are there, so that a test can skip.
#pragma once

#include "backends/nm_backend.h"
#include "platform/time_service.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

#ifndef KESTRO_TEST_DOUBLES_DIR
#error "KESTRO_TEST_DOUBLES_DIR must name tests/doubles"
#endif

namespace kestro::testing {

struct NmDoubleProfile {
    QString id;
    QString type;
    QString iface;      // "NAME", "NAME:IPNAME" or "" (see nm_template.py)
    QString behaviour;  // "normal", "normal up rate=N", "refused", "fails reason=N", "vpn", ...
};

class NmDouble {
  public:
    // A LAN that is up, two uplinks, a refused and a failing profile, a VPN.
    static QList<NmDoubleProfile> standardProfiles() {
        return {
            {QStringLiteral("LAN"), QStringLiteral("802-3-ethernet"), QStringLiteral("eth0"),
             QStringLiteral("normal up rate=5000")},
            {QStringLiteral("Office"), QStringLiteral("pppoe"), QStringLiteral("ppp0"),
             QStringLiteral("normal rate=20000")},
            {QStringLiteral("Mobile"), QStringLiteral("gsm"), QStringLiteral("cdc-wdm0:wwan0"),
             QStringLiteral("normal steps=100:40,100:50,100:60,100:70,100:100")},
            {QStringLiteral("Locked"), QStringLiteral("pppoe"), QStringLiteral("ppp1"),
             QStringLiteral("refused")},
            {QStringLiteral("Broken"), QStringLiteral("pppoe"), QStringLiteral("ppp2"),
             QStringLiteral("fails reason=14")},
            {QStringLiteral("Tunnel"), QStringLiteral("vpn"), QString(), QStringLiteral("vpn")},
        };
    }

    // Whether Debian's python3 can load dbusmock and dbus-daemon is there.
    static bool available() {
        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-c"), QStringLiteral("import dbusmock, gi")});
        if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
            return false;
        return QFile::exists(QStringLiteral("/usr/bin/dbus-daemon"));
    }

    NmDouble() = default;
    NmDouble(const NmDouble&) = delete;
    NmDouble& operator=(const NmDouble&) = delete;
    ~NmDouble() { stop(); }

    // Starts the bus and the double; false with error() set on failure. Also sets
    // DBUS_SYSTEM_BUS_ADDRESS for this process, so that the program's own factory finds it.
    bool start(const QList<NmDoubleProfile>& profiles = standardProfiles()) {
        if (!dir_.isValid())
            return fail(QStringLiteral("no temporary directory"));
        QJsonArray list;
        for (const NmDoubleProfile& p : profiles) {
            list << QJsonObject{{QStringLiteral("id"), p.id},
                                {QStringLiteral("type"), p.type},
                                {QStringLiteral("iface"), p.iface},
                                {QStringLiteral("behaviour"), p.behaviour}};
        }
        QFile file(dir_.filePath(QStringLiteral("profiles.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(list).toJson()) < 0)
            return fail(QStringLiteral("cannot write the profiles"));
        file.close();
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(
            QStringLiteral("/bin/bash"),
            {QStringLiteral(KESTRO_TEST_DOUBLES_DIR "/nm-double.sh"), QStringLiteral("--profiles"),
             file.fileName(), QStringLiteral("--sysfs"), sysfsRoot(), QStringLiteral("--log"),
             dir_.filePath(QStringLiteral("dbusmock.log"))});
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(15000))
                return fail(QStringLiteral("the double did not start: ") +
                            QString::fromLocal8Bit(process_.readAllStandardError()));
        }
        const QByteArray line = process_.readLine().trimmed();
        const QByteArray prefix = "DBUS_SYSTEM_BUS_ADDRESS=";
        if (!line.startsWith(prefix))
            return fail(QStringLiteral("unexpected first line: ") + QString::fromLocal8Bit(line));
        address_ = QString::fromLocal8Bit(line.mid(prefix.size()));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toLocal8Bit());
        static int connections = 0;
        connectionName_ = QStringLiteral("kestro-nm-double-%1").arg(++connections);
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address_, connectionName_));
        if (!bus_->isConnected())
            return fail(QStringLiteral("cannot connect to ") + address_);
        return true;
    }

    void stop() {
        if (bus_) {
            bus_.reset();
            QDBusConnection::disconnectFromBus(connectionName_);
        }
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QString error() const { return error_; }
    QString address() const { return address_; }
    QString sysfsRoot() const { return dir_.filePath(QStringLiteral("sysfs")); }
    QDBusConnection bus() const { return *bus_; }

    // The nm backend on this bus, with the default types unless `types` is given.
    std::unique_ptr<NmBackend> makeBackend(TimeService& time, QStringList types = {}) const {
        NmBackend::Options options;
        options.types = types.isEmpty() ? NmBackend::Options::defaultTypes() : std::move(types);
        options.sysfsRoot = sysfsRoot();
        return std::make_unique<NmBackend>(*bus_, time, options);
    }

    // A blocking call to the double's control interface org.kestro.NmDouble (test side only).
    QDBusMessage control(const QString& method, const QList<QVariant>& arguments = {}) const {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.NetworkManager"),
                                           QStringLiteral("/org/freedesktop/NetworkManager"),
                                           QStringLiteral("org.kestro.NmDouble"), method);
        message.setArguments(arguments);
        return bus_->call(message, QDBus::Block, 10000);
    }

  private:
    bool fail(const QString& text) {
        error_ = text;
        return false;
    }

    QTemporaryDir dir_;
    QProcess process_;
    QString address_;
    QString connectionName_;
    std::unique_ptr<QDBusConnection> bus_;
    QString error_;
};

}  // namespace kestro::testing

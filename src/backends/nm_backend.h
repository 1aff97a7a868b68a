#pragma once

#include "backends/connection_backend.h"
#include "backends/nm_dbus.h"
#include "platform/time_service.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QDBusPendingCall;
class QDBusServiceWatcher;

namespace kestro {

// Uplinks managed by NetworkManager, over D-Bus (the system bus in the program; any bus in
// tests). Every call to NetworkManager is asynchronous; the backend answers from a cache
// filled by one snapshot (GetManagedObjects, then GetSettings of each profile) and kept
// current by NetworkManager's signals, which arrive whenever the event loop runs. When
// NetworkManager leaves the bus the cache empties; when it comes back a new snapshot starts.
//
// - Phonebook: the connection.id of each profile whose connection.type is in `types`, in the
//   order the profiles were first seen. Ids that do not fit in Latin-1 are left out (one
//   stderr line per id); of profiles with the same id the first one wins.
// - Connections: the active connections of phonebook profiles, with handles from 1 in the
//   order first seen, never reused. Their states come from stateFor().
// - dial(): ActivateConnection(profile, "/", "/"). hangUp(): DeactivateConnection; the
//   connection leaves the list at once and never returns.
// - Counters: <sysfsRoot>/<IpInterface, else Interface>/statistics/{tx,rx}_bytes of the
//   connection's device; 0 when there is no device or the files cannot be read.
class NmBackend : public QObject, public ConnectionBackend {
    Q_OBJECT

  public:
    struct Options {
        QStringList types;  // connection types that are dial-type uplinks
        QString sysfsRoot;  // stands for /sys/class/net

        static QStringList defaultTypes();
        // The connection types of a KESTRO_NM_TYPES value (comma-separated), as the D-Bus API
        // names them: nmcli's names ("ethernet", "wifi") become the D-Bus ones
        // ("802-3-ethernet", "802-11-wireless"). A name that is neither is kept as it is, with
        // one stderr line, since only a profile of exactly that type can match it.
        static QStringList typesFromSetting(const QString& setting);
        // The connection types named in `types` (KESTRO_NM_TYPES), as typesFromSetting()
        // reads them, and the sysfs root `sysfsRoot` (KESTRO_SYSFS_NET).
        static Options from(const QStringList& types, const QString& sysfsRoot);
    };

    // What the state of one active connection depends on.
    struct StateInput {
        quint32 activeState = 0;  // NMActiveConnectionState
        bool vpn = false;         // a VPN, which has no device of its own
        // The device's NMDeviceState while the device's ActiveConnection is this one; else none.
        std::optional<quint32> deviceState;
    };
    // The remote access state code of a connection.
    static quint32 stateFor(const StateInput& input);

    // Whether `bus` has an owner for org.freedesktop.NetworkManager: one asynchronous
    // NameHasOwner, waited for at most `maxMs` while `time` pumps events. False on no answer;
    // then `busError`, when given, says why the bus did not answer ("Name: message"), and is
    // empty when the bus answered that NetworkManager is not on it.
    static bool nmAvailable(const QDBusConnection& bus, TimeService& time, int maxMs = 2000,
                            QString* busError = nullptr);

    // The address the system bus is looked for at: DBUS_SYSTEM_BUS_ADDRESS, else the default.
    static QString systemBusAddress();

    // Why create() made no backend.
    struct Unavailable {
        QString busAddress;  // the system bus address tried
        // Empty when the bus answered but NetworkManager is not on it; otherwise why the bus
        // cannot be used, as the bus library put it ("org.freedesktop.DBus.Error.X: text").
        QString busError;
    };
    // The backend on the system bus: null with `why` set when the bus cannot be reached or
    // NetworkManager is not on it. Waits for the first snapshot at most `maxMs`.
    static std::unique_ptr<NmBackend> create(TimeService& time, Options options, Unavailable* why,
                                             int maxMs = 2000);

    NmBackend(QDBusConnection bus, TimeService& time, Options options);
    ~NmBackend() override;

    // True once a snapshot is complete and NetworkManager has not left the bus since.
    bool hasSnapshot() const { return snapshotDone_; }
    // Pumps events through the TimeService until the snapshot is complete or `maxMs` passed.
    bool waitForSnapshot(int maxMs);

    QList<QByteArray> phonebookEntries() override;
    QList<Connection> activeConnections() override;
    std::optional<quint32> connectionState(quint32 handle) override;
    void hangUp(quint32 handle) override;
    void dial(const QByteArray& entryName) override;
    std::optional<ByteCounters> byteCounters(quint32 handle) override;
    std::optional<QString> takeDialFailure(const QByteArray& entryName) override;
    // The device's Interface and IpInterface of each listed connection that has a device of
    // its own (a VPN without one runs over another connection's device, which stays out).
    QStringList uplinkInterfaces() override;

  private Q_SLOTS:
    void onInterfacesAdded(const QDBusMessage& message);
    void onInterfacesRemoved(const QDBusMessage& message);
    void onPropertiesChanged(const QDBusMessage& message);
    void onDeviceStateChanged(const QDBusMessage& message);
    void onActiveStateChanged(const QDBusMessage& message);
    void onProfileAdded(const QDBusMessage& message);
    void onProfileRemoved(const QDBusMessage& message);
    void onProfileUpdated(const QDBusMessage& message);
    void onServiceOwnerChanged(const QString& service, const QString& oldOwner,
                               const QString& newOwner);

  private:
    struct Profile {
        QString path;
        bool known = false;  // its settings have arrived
        QString id;
        QString type;
    };
    struct Device {
        QString interfaceName;
        QString ipInterface;
        quint32 state = 0;
        // The latest StateReason (or StateChanged) seen; it may come before or after State.
        std::optional<nm::StateReason> stateReason;
        QString activeConnection;
    };
    struct Active {
        QString path;
        QString profilePath;
        quint32 state = 0;
        bool vpn = false;
        QStringList devices;
        quint32 handle = 0;  // 0 until it is listed
        QByteArray entryName;
        bool hungUp = false;
        bool cameUp = false;
    };
    // A failure seen before NetworkManager's reason for it: the device or active connection
    // whose StateReason or StateChanged will bring the reason.
    struct HeldFailure {
        QString path;
        bool ofDevice = false;  // a device failure outranks its connection's deactivation
        QString text;           // without the reason
        // Records it without the reason once kReasonWaitMs have passed; dropping the held
        // failure stops it. Shared so that a Dial stays copyable.
        std::shared_ptr<TimerHandle> expiry;
    };
    // The latest dial of an entry, until it came up or its failure was recorded.
    struct Dial {
        bool outstanding = false;
        std::optional<QString> failure;
        std::optional<HeldFailure> held;
    };

    void subscribe();
    void reset();
    void startSnapshot();
    void call(const QString& path, const QString& interface, const QString& method,
              const QList<QVariant>& arguments, std::function<void(const QDBusMessage&)> onReply);
    void addObject(const QString& path, const QMap<QString, QVariantMap>& interfaces);
    void removeObject(const QString& path);
    void fetchProfile(const QString& path);
    void updateDevice(const QString& path, const QVariantMap& properties);
    void updateActive(const QString& path, const QVariantMap& properties);
    void updateManager(const QVariantMap& properties);
    void setDeviceState(const QString& path, Device& device, quint32 state);
    void setDeviceReason(const QString& path, Device& device, nm::StateReason reason);
    void setActiveState(Active& active, quint32 state, std::optional<quint32> reason);
    void deviceFailed(const QString& devicePath, std::optional<quint32> reason);
    // Records the failure of the entry's outstanding dial; a device's failure (`ofDevice`)
    // replaces a held deactivation of its connection, and a deactivation waits for a held
    // device failure.
    void recordFailure(const QByteArray& entryName, const QString& text, bool ofDevice = false);
    // Holds a failure without a reason until the reason comes (reasonArrived) or at most
    // kReasonWaitMs of the event loop have passed; then it is recorded without one.
    void holdFailure(const QByteArray& entryName, HeldFailure held);
    void reasonArrived(const QString& path, const QString& reasonText);
    // Gives handles to active connections that became listable, in the order first seen.
    void assignHandles();
    // The profile that answers for a phonebook name: the first dialable one with that id.
    const Profile* profileNamed(const QByteArray& entryName) const;
    std::optional<QByteArray> entryNameOf(const Profile& profile) const;
    Active* listed(quint32 handle);
    const Device* deviceOf(const Active& active) const;

    QDBusConnection bus_;
    TimeService& time_;
    Options options_;
    QDBusServiceWatcher* watcher_ = nullptr;  // owned as a child
    quint64 generation_ = 0;       // counts NetworkManager lifetimes; older replies are ignored
    bool objectsArrived_ = false;  // GetManagedObjects answered; signals before it are stale
    bool snapshotDone_ = false;
    int snapshotCallsPending_ = 0;
    QList<Profile> profiles_;  // in the order first seen
    QHash<QString, Device> devices_;
    QList<Active> actives_;  // in the order first seen
    QHash<QByteArray, Dial> dials_;
    QSet<QByteArray> dialsInFlight_;  // ActivateConnection sent, no reply yet
    QSet<QString> warnedIds_;
    quint32 nextHandle_ = 1;
};

}  // namespace kestro

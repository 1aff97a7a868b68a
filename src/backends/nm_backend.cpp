/*
 * Presents NetworkManager's connection profiles as dialable entries by keeping a local copy of its
 * D-Bus objects: profiles, devices and active connections. create() checks that the service is
 * there; the constructor subscribes to the signals and requests a snapshot, and object signals are
 * ignored until the object list has arrived. Queries answer from the copy without waiting for the
 * bus, while dial() and hangUp() just send a call. A dial's outcome gathers in dials_ from replies
 * and signals until takeDialFailure() fetches it. When the service changes owner, the copy is
 * cleared and generation_ raised, so late replies are dropped.
 */
#include "backends/nm_backend.h"

#include "backends/nm_dbus.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <array>
#include <limits>

namespace kestro {

namespace {

// Upper end of a range without a limit: the row that starts at DeviceState::Deactivating also
// covers Failed, so a failed device reads as Disconnected.
constexpr quint32 kAny = std::numeric_limits<quint32>::max();
// Error texts from the bus are cut to this many characters before they reach a user.
constexpr qsizetype kMaxFailureText = 300;
// How long a failure seen without its reason waits for it, in event-loop milliseconds.
// NetworkManager sends State, StateReason and StateChanged of one change back to back, in
// an order that differs between its versions; the reason is normally there at once.
constexpr int kReasonWaitMs = 10;
const QString kDefaultSystemBus = QStringLiteral("unix:path=/run/dbus/system_bus_socket");

// Which value a row of the state table looks at.
enum class Source {
    Active,  // the active connection's state, for every connection
    Vpn,     // the active connection's state, for a VPN (no device of its own)
    Device,  // the device's state, while the device's ActiveConnection is this connection
};

// Several rows can match at once, so their order decides. An active connection that is
// Deactivating while its device is still Activated gives Disconnected, because that row stands
// before the device's Connected row.
struct StateRow {
    Source source;
    quint32 from;  // inclusive range of the looked-at state
    quint32 to;
    quint32 code;  // the remote access state code
};

// The first row that matches gives the state; none matching gives OpenPort (no device yet).
constexpr std::array kStateTable{
    // Going down: Disconnected until the connection leaves the list.
    StateRow{Source::Active, nm::ActiveState::Deactivating, nm::ActiveState::Deactivated,
             ConnState::Disconnected},
    StateRow{Source::Device, nm::DeviceState::Deactivating, kAny, ConnState::Disconnected},
    StateRow{Source::Active, nm::ActiveState::Activated, nm::ActiveState::Activated,
             ConnState::Connected},
    StateRow{Source::Vpn, nm::ActiveState::Activating, nm::ActiveState::Activating,
             ConnState::ConnectDevice},
    StateRow{Source::Device, nm::DeviceState::Activated, nm::DeviceState::Activated,
             ConnState::Connected},
    StateRow{Source::Device, nm::DeviceState::IpConfig, nm::DeviceState::Secondaries,
             ConnState::Authenticated},
    StateRow{Source::Device, nm::DeviceState::NeedAuth, nm::DeviceState::NeedAuth,
             ConnState::Authenticate},
    StateRow{Source::Device, nm::DeviceState::Config, nm::DeviceState::Config,
             ConnState::ConnectDevice},
    StateRow{Source::Device, nm::DeviceState::Prepare, nm::DeviceState::Prepare,
             ConnState::PortOpened},
    StateRow{Source::Device, nm::DeviceState::Unknown, nm::DeviceState::Disconnected,
             ConnState::OpenPort},
};

// Each UTF-16 unit must fit in one byte: "é" (0xE9) passes, "€" (0x20AC) does not, and neither do
// the surrogates of characters beyond 0xFFFF. An empty text passes, so entryNameOf() tests for
// that itself.
bool fitsLatin1(const QString& text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
}

// For one stderr line: control characters and non-ASCII as \xNN or \uNNNN.
QString consoleText(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F) {
            out += c;
        } else if (c.unicode() <= 0xFF) {
            // A line feed becomes \x0a, so a profile's name cannot break the message into two
            // lines.
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

std::optional<quint64> readCounter(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    // 32 bytes are enough for the 20 digits of the largest 64-bit value and its line end. Text
    // that is not a number clears ok and gives nullopt, which the caller can tell from a true 0.
    const quint64 value = file.read(32).trimmed().toULongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

}  // namespace

QStringList NmBackend::Options::defaultTypes() {
    return {QStringLiteral("pppoe"),     QStringLiteral("gsm"),  QStringLiteral("cdma"),
            QStringLiteral("bluetooth"), QStringLiteral("adsl"), QStringLiteral("vpn"),
            QStringLiteral("wireguard")};
}

// Keeps the order of the setting and drops blanks and repeats: "gsm, ,gsm" splits into "gsm", " "
// and "gsm"; the blank part is skipped after trimming and the second "gsm" resolves to a type
// already in the list.
QStringList NmBackend::Options::typesFromSetting(const QString& setting) {
    QStringList types;
    for (const QString& part : setting.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (name.isEmpty())
            continue;
        QString type = nm::connectionTypeNamed(name);
        if (type.isEmpty()) {
            qWarning().noquote() << "kestro: KESTRO_NM_TYPES:" << consoleText(name)
                                 << "is no NetworkManager connection type; only profiles of "
                                    "exactly this type are dialed";
            type = name;
        }
        if (!types.contains(type))
            types << type;
    }
    return types;
}

NmBackend::Options NmBackend::Options::from(const QStringList& types, const QString& sysfsRoot) {
    Options options;
    options.types = typesFromSetting(types.join(QLatin1Char(',')));
    // The defaults apply just when nothing was named. An unknown name is kept in the list, so a
    // setting with a single misspelled type does not bring them back.
    if (options.types.isEmpty())
        options.types = defaultTypes();
    options.sysfsRoot = sysfsRoot;
    return options;
}

// For an ordinary connection that is Activating, the device decides: IpConfig gives Authenticated,
// and no device gives OpenPort. A VPN that is Activating gives ConnectDevice whatever any device
// does.
quint32 NmBackend::stateFor(const StateInput& input) {
    for (const StateRow& row : kStateTable) {
        // Stays unset when the row does not apply to this kind of connection or no device state is
        // known; an unset value matches no range.
        std::optional<quint32> value;
        switch (row.source) {
            case Source::Active:
                value = input.activeState;
                break;
            case Source::Vpn:
                if (input.vpn)
                    value = input.activeState;
                break;
            case Source::Device:
                if (!input.vpn)
                    value = input.deviceState;
                break;
        }
        if (value && *value >= row.from && *value <= row.to)
            return row.code;
    }
    return ConnState::OpenPort;
}

namespace {

// Pumps events through `time` until `done()` or `maxMs` have passed.
template <typename Done>
bool waitPumping(TimeService& time, int maxMs, Done done) {
    const qint64 deadline = time.monotonicMs() + maxMs;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // maxMs of 0.
    while (!done()) {
        // Worked out anew in each round, because waitForEvents() may return for an event that does
        // not fulfil done(); the total wait stays bound to the first deadline.
        const qint64 left = deadline - time.monotonicMs();
        if (left <= 0)
            return false;
        time.waitForEvents(static_cast<int>(left));
    }
    return true;
}

}  // namespace

// Asks the bus daemon who owns the name instead of calling NetworkManager, so a service that is
// present but slow still counts as available. False has two meanings: with an empty busError the
// bus answered no, with a filled one the question itself failed. Events are handled during the
// wait, so other handlers may run.
bool NmBackend::nmAvailable(const QDBusConnection& bus, TimeService& time, int maxMs,
                            QString* busError) {
    if (!bus.isConnected()) {
        if (busError)
            *busError =
                QStringLiteral("%1: %2").arg(bus.lastError().name(), bus.lastError().message());
        return false;
    }
    QDBusMessage question = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    question << nm::kService;
    QDBusPendingCallWatcher watcher(bus.asyncCall(question, maxMs));
    std::optional<bool> answer;
    QString error;
    // The lambda writes to locals of this function. Its connection ends with watcher, a local as
    // well, so a reply after the timeout can no longer reach them.
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [&] {
        const QDBusMessage reply = watcher.reply();
        if (reply.type() == QDBusMessage::ErrorMessage)
            error = QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage());
        // An error reply sets the answer too, to false, which ends the wait at once instead of at
        // the deadline. A reply whose first argument is not a bool also counts as no.
        answer = reply.type() == QDBusMessage::ReplyMessage &&
                 nm::argumentAt(reply, 0).metaType() == QMetaType::fromType<bool>() &&
                 nm::argumentAt(reply, 0).toBool();
    });
    if (!waitPumping(time, maxMs, [&] { return answer.has_value(); }))
        error = QStringLiteral("no answer to NameHasOwner within %1 ms").arg(maxMs);
    // Written on success as well, which clears any text the caller's string held before.
    if (busError)
        *busError = error;
    return answer.value_or(false);
}

// Gives the address for create() to report; the connection itself is opened by Qt. A variable that
// is set but empty counts as unset.
QString NmBackend::systemBusAddress() {
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return address.isEmpty() ? kDefaultSystemBus : address;
}

// Null means that the service could not be found. A missing snapshot is no failure, so the backend
// may start with an empty or partial phonebook. The limit applies to each of the two waits: with a
// maxMs of 1000 the call can take about two seconds.
std::unique_ptr<NmBackend> NmBackend::create(TimeService& time, Options options, Unavailable* why,
                                             int maxMs) {
    QDBusConnection bus = QDBusConnection::systemBus();
    QString busError;
    if (!nmAvailable(bus, time, maxMs, &busError)) {
        if (why)
            *why = {systemBusAddress(), busError};
        return nullptr;
    }
    auto backend = std::make_unique<NmBackend>(bus, time, std::move(options));
    if (!backend->waitForSnapshot(maxMs)) {
        qWarning().noquote() << "kestro: NetworkManager has not answered within" << maxMs
                             << "ms; its profiles appear as its answers arrive";
    }
    return backend;
}

NmBackend::NmBackend(QDBusConnection bus, TimeService& time, Options options)
    : bus_(std::move(bus)), time_(time), options_(std::move(options)) {
    // Reports the service leaving as well as appearing, so a restart of NetworkManager leads to a
    // fresh snapshot through onServiceOwnerChanged().
    watcher_ =
        new QDBusServiceWatcher(nm::kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &NmBackend::onServiceOwnerChanged);
    // The signals are connected before the objects are requested; the other way round, a change
    // made between the two would be missed.
    subscribe();
    startSnapshot();
}

NmBackend::~NmBackend() = default;

// Handles events while it waits, since the replies arrive through them. False leaves the requests
// running, and the snapshot completes later.
bool NmBackend::waitForSnapshot(int maxMs) {
    return waitPumping(time_, maxMs, [this] { return snapshotDone_; });
}

// Each slot takes the whole QDBusMessage, so Qt delivers a signal whatever its arguments are; the
// handlers read the sender's path from the message. The slots are found by name at run time:
// renaming one or changing its parameter here or in the class alone still compiles, and shows up
// just as the warning below.
void NmBackend::subscribe() {
    struct Subscription {
        QString path;  // empty: every object
        QString interface;
        const char* name;
        const char* slot;
    };
    const QString settingsPath = nm::kManagerPath + QStringLiteral("/Settings");
    const std::array subscriptions{
        Subscription{nm::kObjectManagerPath, nm::kObjectManager, "InterfacesAdded",
                     SLOT(onInterfacesAdded(QDBusMessage))},
        Subscription{nm::kObjectManagerPath, nm::kObjectManager, "InterfacesRemoved",
                     SLOT(onInterfacesRemoved(QDBusMessage))},
        Subscription{QString(), nm::kProperties, "PropertiesChanged",
                     SLOT(onPropertiesChanged(QDBusMessage))},
        Subscription{QString(), nm::kDevice, "StateChanged",
                     SLOT(onDeviceStateChanged(QDBusMessage))},
        Subscription{QString(), nm::kActive, "StateChanged",
                     SLOT(onActiveStateChanged(QDBusMessage))},
        Subscription{settingsPath, nm::kSettings, "NewConnection",
                     SLOT(onProfileAdded(QDBusMessage))},
        Subscription{settingsPath, nm::kSettings, "ConnectionRemoved",
                     SLOT(onProfileRemoved(QDBusMessage))},
        Subscription{QString(), nm::kProfile, "Updated", SLOT(onProfileUpdated(QDBusMessage))},
    };
    for (const Subscription& s : subscriptions) {
        if (!bus_.connect(nm::kService, s.path, s.interface, QString::fromLatin1(s.name), this,
                          s.slot)) {
            qWarning().noquote() << "kestro: cannot watch NetworkManager's signal" << s.name;
        }
    }
}

// Sends without waiting and runs onReply from the event loop, for error replies and timeouts too,
// so each callback must look at the reply's type where it matters. With an empty onReply the
// answer is dropped and no change is announced.
void NmBackend::call(const QString& path, const QString& interface, const QString& method,
                     const QList<QVariant>& arguments,
                     std::function<void(const QDBusMessage&)> onReply) {
    QDBusMessage message = QDBusMessage::createMethodCall(nm::kService, path, interface, method);
    message.setArguments(arguments);
    // Owned by the backend, so destroying the backend also ends the calls under way and their
    // callbacks cannot run on a dead object.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    // Kept by value to compare with the member later: a call sent in generation 4 whose reply
    // comes after reset() made it 5 is ignored, since its paths belong to the service's former
    // run.
    const quint64 generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, generation, onReply = std::move(onReply)] {
                watcher->deleteLater();
                if (generation == generation_ && onReply) {
                    onReply(watcher->reply());
                    // Comes after the callback, so the listener reads the finished change.
                    announceChange();
                }
            });
}

// Forgets everything learned from the service but keeps dials_, so failures can still be fetched.
// nextHandle_ is kept too, which prevents handles from before a restart from naming new
// connections.
void NmBackend::reset() {
    ++generation_;
    for (auto it = dials_.begin(); it != dials_.end(); ++it) {
        // Dials still under way can no longer be answered, so they fail here; finished ones keep
        // the outcome they have.
        if (it->outstanding) {
            it->outstanding = false;
            it->held.reset();
            it->failure = QStringLiteral("NetworkManager left the system bus");
        }
    }
    snapshotDone_ = false;
    objectsArrived_ = false;
    // The replies still pending will be dropped and would never lower this count, so a leftover
    // would keep the next snapshot from completing.
    snapshotCallsPending_ = 0;
    profiles_.clear();
    devices_.clear();
    actives_.clear();
    // The replies that would remove these names are dropped with the old generation; names left
    // here could never be dialed again.
    dialsInFlight_.clear();
}

void NmBackend::startSnapshot() {
    // Counts the open requests of the snapshot, the object list and one GetSettings per profile.
    // With two profiles it goes 1, 0 when the list arrives, 2 as the profiles are added, then 1
    // and 0 as their settings come in.
    ++snapshotCallsPending_;
    call(nm::kObjectManagerPath, nm::kObjectManager, QStringLiteral("GetManagedObjects"), {},
         [this](const QDBusMessage& reply) {
             --snapshotCallsPending_;
             if (reply.type() != QDBusMessage::ReplyMessage) {
                 qWarning().noquote() << "kestro: NetworkManager's objects cannot be read:"
                                      << consoleText(reply.errorName());
             }
             const nm::ObjectMap objects = nm::toObjectMap(nm::argumentAt(reply, 0));
             // Set after an error reply as well, so later signals are still taken in and can fill
             // the copy bit by bit.
             objectsArrived_ = true;
             // Profiles in the order NetworkManager lists them; the rest in path order.
             const auto settings =
                 objects.value(nm::kManagerPath + QStringLiteral("/Settings")).value(nm::kSettings);
             for (const QString& path :
                  nm::toPathList(settings.value(QStringLiteral("Connections")))) {
                 if (objects.contains(path))
                     addObject(path, objects.value(path));
             }
             // Profiles added by the loop above are already known and keep their place; this pass
             // brings in the devices, the active connections and any profile the list did not
             // name.
             for (auto it = objects.cbegin(); it != objects.cend(); ++it)
                 addObject(it.key(), it.value());
             // True at once if no profile was added; otherwise the last GetSettings reply sets it
             // in fetchProfile().
             snapshotDone_ = snapshotCallsPending_ == 0;
         });
}

// May be called twice for one object, as NewConnection and InterfacesAdded can both report a new
// profile. The second call finds it known and sends no further GetSettings.
void NmBackend::addObject(const QString& path, const QMap<QString, QVariantMap>& interfaces) {
    if (interfaces.contains(nm::kProfile)) {
        const bool known = std::any_of(profiles_.cbegin(), profiles_.cend(),
                                       [&](const Profile& p) { return p.path == path; });
        if (!known) {
            // Listed before its settings are known, which fixes its place in the phonebook order;
            // entryNameOf() leaves it out until the reply marks it known.
            profiles_ << Profile{path, false, {}, {}};
            fetchProfile(path);
        }
    }
    if (interfaces.contains(nm::kDevice))
        updateDevice(path, interfaces.value(nm::kDevice));
    if (interfaces.contains(nm::kActive)) {
        const bool known = std::any_of(actives_.cbegin(), actives_.cend(),
                                       [&](const Active& a) { return a.path == path; });
        if (!known) {
            Active active;
            active.path = path;
            // Must be in the list before updateActive(), which ignores paths it does not find.
            actives_ << active;
        }
        updateActive(path, interfaces.value(nm::kActive));
    }
}

// Takes the path of any kind of object; lists that do not hold it stay as they are.
void NmBackend::removeObject(const QString& path) {
    profiles_.removeIf([&](const Profile& p) { return p.path == path; });
    devices_.remove(path);
    // The end is recorded before the entry is erased, because setActiveState() needs its entry
    // name. A failure held there lives in dials_ and so outlasts the connection.
    for (Active& active : actives_) {
        if (active.path == path && active.state != nm::ActiveState::Deactivated) {
            // Gone without a word about its end: it ended all the same.
            setActiveState(active, nm::ActiveState::Deactivated, std::nullopt);
        }
    }
    actives_.removeIf([&](const Active& a) { return a.path == path; });
}

void NmBackend::fetchProfile(const QString& path) {
    if (!snapshotDone_)
        ++snapshotCallsPending_;
    // Remembers whether this request was counted. A profile fetched after the snapshot must not
    // lower the count when its reply arrives.
    const bool forSnapshot = !snapshotDone_;
    call(path, nm::kProfile, QStringLiteral("GetSettings"), {},
         [this, path, forSnapshot](const QDBusMessage& reply) {
             // Stands before the early return below, so a profile that vanished or could not be
             // read does not hold the snapshot open.
             if (forSnapshot) {
                 --snapshotCallsPending_;
                 snapshotDone_ = objectsArrived_ && snapshotCallsPending_ == 0;
             }
             const auto settings = nm::toInterfaceMap(nm::argumentAt(reply, 0));
             // Searched again by path, because the list may have changed while the reply was under
             // way. After an error reply the profile keeps what it had: a new one stays unknown,
             // an updated one keeps its former name.
             const auto profile = std::find_if(profiles_.begin(), profiles_.end(),
                                               [&](const Profile& p) { return p.path == path; });
             if (profile == profiles_.end() || reply.type() != QDBusMessage::ReplyMessage)
                 return;
             const QVariantMap connection = settings.value(QStringLiteral("connection"));
             profile->known = true;
             profile->id = connection.value(QStringLiteral("id")).toString();
             profile->type = connection.value(QStringLiteral("type")).toString();
             // The settings are fetched again on each Updated signal; warnedIds_ limits the
             // warning to one for each name.
             if (options_.types.contains(profile->type) && !fitsLatin1(profile->id) &&
                 !warnedIds_.contains(profile->id)) {
                 warnedIds_.insert(profile->id);
                 qWarning().noquote()
                     << "kestro: the NetworkManager profile" << consoleText(profile->id)
                     << "cannot be requested: its name does not fit in Latin-1";
             }
             // A connection may have been seen before the name of its profile was known; it can
             // get its handle now.
             assignHandles();
         });
}

// Takes partial maps, as PropertiesChanged sends them: a property that is absent keeps its value.
// An unknown path creates a device, so callers with a partial map check first that it exists.
void NmBackend::updateDevice(const QString& path, const QVariantMap& properties) {
    Device& device = devices_[path];
    if (properties.contains(QStringLiteral("Interface")))
        device.interfaceName = properties.value(QStringLiteral("Interface")).toString();
    if (properties.contains(QStringLiteral("IpInterface")))
        device.ipInterface = properties.value(QStringLiteral("IpInterface")).toString();
    if (properties.contains(QStringLiteral("ActiveConnection")))
        device.activeConnection = nm::toPath(properties.value(QStringLiteral("ActiveConnection")));
    // The reason first: in one map (a snapshot) it belongs to the state beside it.
    if (const auto reason = nm::toStateReason(properties.value(QStringLiteral("StateReason"))))
        setDeviceReason(path, device, *reason);
    if (properties.contains(QStringLiteral("State")))
        setDeviceState(path, device,
                       nm::toUInt(properties.value(QStringLiteral("State")), device.state));
}

// Reports a failure just on entering Failed, so the same state told by both PropertiesChanged and
// StateChanged counts once. If the reason (120, r) came before the state, it is passed on at once;
// if the state came first, the failure is held until setDeviceReason() brings the reason or the
// wait runs out.
void NmBackend::setDeviceState(const QString& path, Device& device, quint32 state) {
    const quint32 old = device.state;
    device.state = state;
    const bool reasonIsForFailure =
        device.stateReason && device.stateReason->state == nm::DeviceState::Failed;
    if (state == nm::DeviceState::Failed && old != nm::DeviceState::Failed) {
        // The reason may have come first, as StateReason (120, reason).
        deviceFailed(path,
                     reasonIsForFailure ? std::optional(device.stateReason->reason) : std::nullopt);
    } else if (state != nm::DeviceState::Failed && reasonIsForFailure) {
        device.stateReason.reset();  // of an earlier failure; the next one brings its own
    }
}

void NmBackend::setDeviceReason(const QString& path, Device& device, nm::StateReason reason) {
    device.stateReason = reason;
    // Completes a held failure when the device is already Failed. A reason that comes ahead of the
    // state is just stored, for setDeviceState() to pick up.
    if (reason.state == nm::DeviceState::Failed && device.state == nm::DeviceState::Failed)
        reasonArrived(path, nm::deviceReasonText(reason.reason));
}

void NmBackend::updateActive(const QString& path, const QVariantMap& properties) {
    const auto active = std::find_if(actives_.begin(), actives_.end(),
                                     [&](const Active& a) { return a.path == path; });
    if (active == actives_.end())
        return;
    if (properties.contains(QStringLiteral("Connection")))
        active->profilePath = nm::toPath(properties.value(QStringLiteral("Connection")));
    if (properties.contains(QStringLiteral("Devices")))
        active->devices = nm::toPathList(properties.value(QStringLiteral("Devices")));
    if (properties.contains(QStringLiteral("Vpn")))
        active->vpn = properties.value(QStringLiteral("Vpn")).toBool();
    // Needed even when the map holds no State: the Connection property alone may supply the
    // profile that was missing for a handle.
    assignHandles();
    if (properties.contains(QStringLiteral("State"))) {
        const quint32 state = nm::toUInt(properties.value(QStringLiteral("State")), active->state);
        // A repeated state is skipped, so an end already handled through StateChanged is not
        // handled again. Properties carry no reason, so a failure seen here is held for the signal
        // that does.
        if (state != active->state)
            setActiveState(*active, state, std::nullopt);
    }
}

void NmBackend::updateManager(const QVariantMap& properties) {
    // Without this property the map says nothing about the connections; an empty list in it, by
    // contrast, removes them all.
    if (!properties.contains(QStringLiteral("ActiveConnections")))
        return;
    // A connection that NetworkManager no longer lists has left, whether or not its object
    // has been removed yet.
    const QStringList listed =
        nm::toPathList(properties.value(QStringLiteral("ActiveConnections")));
    // Paths are collected first because removeObject() erases from the list that is being walked.
    QStringList gone;
    for (const Active& active : std::as_const(actives_)) {
        if (!listed.contains(active.path))
            gone << active.path;
    }
    for (const QString& path : gone)
        removeObject(path);
}

void NmBackend::setActiveState(Active& active, quint32 state, std::optional<quint32> reason) {
    active.state = state;
    // A connection that has no handle even now belongs to no entry offered here, and one that was
    // hung up ended on request; neither has a dial that could fail.
    assignHandles();
    if (active.handle == 0 || active.hungUp)
        return;
    // cameUp makes a later Deactivated an ordinary end instead of a failed dial, and clearing the
    // held failure drops one that an earlier step of this dial left waiting.
    if (state == nm::ActiveState::Activated) {
        active.cameUp = true;
        Dial& dial = dials_[active.entryName];
        dial.outstanding = false;
        dial.held.reset();
    } else if (state == nm::ActiveState::Deactivated && !active.cameUp) {
        const QString text =
            QStringLiteral("NetworkManager deactivated the connection before it came up");
        // StateChanged supplies a reason and the failure is recorded at once; a property change or
        // a vanished object has none, so the text waits for reasonArrived() or the timer.
        if (reason) {
            recordFailure(active.entryName,
                          text + QStringLiteral(": ") + nm::activeReasonText(*reason));
        } else {
            holdFailure(active.entryName, {active.path, false, text, {}});
        }
    }
}

// Finds the connection through the device's ActiveConnection and fails its dial. An uplink that
// was already up has no outstanding dial, so recordFailure() and holdFailure() ignore the loss of
// its device.
void NmBackend::deviceFailed(const QString& devicePath, std::optional<quint32> reason) {
    const Device device = devices_.value(devicePath);
    assignHandles();
    for (const Active& active : std::as_const(actives_)) {
        if (active.path != device.activeConnection || active.handle == 0 || active.hungUp)
            continue;
        const QString text = QStringLiteral("NetworkManager: the device %1 failed")
                                 .arg(consoleText(device.interfaceName));
        if (reason) {
            recordFailure(active.entryName,
                          text + QStringLiteral(": ") + nm::deviceReasonText(*reason), true);
        } else {
            holdFailure(active.entryName, {devicePath, true, text, {}});
        }
    }
}

// The first recorded outcome of a dial wins: once a device failure is stored, outstanding is
// false, and the Deactivated that follows from it changes nothing.
void NmBackend::recordFailure(const QByteArray& entryName, const QString& text, bool ofDevice) {
    const auto dial = dials_.find(entryName);
    if (dial == dials_.end() || !dial->outstanding)
        return;
    if (dial->held && dial->held->ofDevice && !ofDevice)
        return;  // the device's failure, with its reason, says more
    dial->outstanding = false;
    dial->held.reset();
    dial->failure = text.left(kMaxFailureText);
}

// A device's failure replaces whatever is held, while a connection's failure is held just when
// nothing else is. The object path in it decides which later reason completes the text.
void NmBackend::holdFailure(const QByteArray& entryName, HeldFailure held) {
    const auto dial = dials_.find(entryName);
    if (dial == dials_.end() || !dial->outstanding || (dial->held && !held.ofDevice))
        return;
    held.expiry = time_.startTimer(kReasonWaitMs, [this, entryName] {
        // Looked up again when the timer fires, as the reason may have arrived or the dial may
        // have been hung up or come up by then; nothing is held in those cases.
        const auto waiting = dials_.find(entryName);
        if (waiting == dials_.end() || !waiting->held)
            return;
        // Moved out first, because recordFailure() clears the held failure while it still reads
        // the text passed to it.
        const HeldFailure late = std::move(*waiting->held);
        waiting->held.reset();
        recordFailure(entryName, late.text, late.ofDevice);
        // The timer runs outside the reply and signal handlers, so nobody else would tell the
        // listener of this failure.
        announceChange();
    });
    dial->held = std::move(held);
}

// Completes the failures held for this object, a device or an active connection: the held text,
// then ": " and the reason. Without a held failure for the path it does nothing.
void NmBackend::reasonArrived(const QString& path, const QString& reasonText) {
    for (auto dial = dials_.begin(); dial != dials_.end(); ++dial) {
        if (!dial->held || dial->held->path != path)
            continue;
        const HeldFailure held = std::move(*dial->held);
        dial->held.reset();
        recordFailure(dial.key(), held.text + QStringLiteral(": ") + reasonText, held.ofDevice);
    }
}

void NmBackend::onServiceOwnerChanged(const QString& /*service*/, const QString& /*oldOwner*/,
                                      const QString& newOwner) {
    // Done for a departure and an arrival alike, so handing the name directly from one owner to
    // another leaves nothing of the former one behind.
    reset();
    if (!newOwner.isEmpty())
        startSnapshot();
    announceChange();
}

void NmBackend::onInterfacesAdded(const QDBusMessage& message) {
    // A signal sent before the object list is already reflected in that list, so it can be
    // skipped.
    if (!objectsArrived_)
        return;
    addObject(nm::toPath(nm::argumentAt(message, 0)),
              nm::toInterfaceMap(nm::argumentAt(message, 1)));
    announceChange();
}

void NmBackend::onInterfacesRemoved(const QDBusMessage& message) {
    if (!objectsArrived_)
        return;
    const QStringList interfaces = nm::toStringList(nm::argumentAt(message, 1));
    // An object can lose some other interface and live on; just the loss of one of these three
    // means that the entry kept here is gone.
    if (interfaces.contains(nm::kProfile) || interfaces.contains(nm::kDevice) ||
        interfaces.contains(nm::kActive)) {
        removeObject(nm::toPath(nm::argumentAt(message, 0)));
        announceChange();
    }
}

void NmBackend::onPropertiesChanged(const QDBusMessage& message) {
    if (!objectsArrived_)
        return;
    const QString interface = nm::argumentAt(message, 0).toString();
    const QVariantMap properties = nm::toPropertyMap(nm::argumentAt(message, 1));
    const QString path = message.path();
    // An unknown device is passed over, because updateDevice() would create one from the changed
    // properties alone. updateActive() makes the same check itself.
    if (interface == nm::kDevice && devices_.contains(path)) {
        updateDevice(path, properties);
    } else if (interface == nm::kActive) {
        updateActive(path, properties);
    } else if (interface == nm::kManager && path == nm::kManagerPath) {
        updateManager(properties);
    } else {
        return;
    }
    announceChange();
}

void NmBackend::onDeviceStateChanged(const QDBusMessage& message) {
    const QString path = message.path();
    if (!objectsArrived_ || !devices_.contains(path))
        return;
    Device& device = devices_[path];
    const QVariant state = nm::argumentAt(message, 0);
    const QVariant reason = nm::argumentAt(message, 2);
    // Without a proper new state the whole signal is ignored, its reason included.
    if (state.metaType() != QMetaType::fromType<uint>())
        return;
    // StateChanged(new, old, reason) carries both; the reason goes first, as in a snapshot.
    if (reason.metaType() == QMetaType::fromType<uint>())
        setDeviceReason(path, device, {state.toUInt(), reason.toUInt()});
    setDeviceState(path, device, state.toUInt());
    announceChange();
}

void NmBackend::onActiveStateChanged(const QDBusMessage& message) {
    if (!objectsArrived_)
        return;
    const QVariant reasonArgument = nm::argumentAt(message, 1);
    const std::optional<quint32> reason = reasonArgument.metaType() == QMetaType::fromType<uint>()
                                              ? std::optional(reasonArgument.toUInt())
                                              : std::nullopt;
    // The property change may have come first. Then the state is equal here and the loop does
    // nothing, but the failure held at that time is completed by reasonArrived() below. If this
    // signal comes first, setActiveState() records the failure with its reason and nothing is left
    // to complete.
    for (Active& active : actives_) {
        if (active.path != message.path())
            continue;
        const quint32 state = nm::toUInt(nm::argumentAt(message, 0), active.state);
        if (state != active.state)
            setActiveState(active, state, reason);
    }
    // The object may be gone already; a failure held for it still wants the reason.
    if (reason && nm::toUInt(nm::argumentAt(message, 0)) == nm::ActiveState::Deactivated)
        reasonArrived(message.path(), nm::activeReasonText(*reason));
    announceChange();
}

void NmBackend::onProfileAdded(const QDBusMessage& message) {
    // The signal carries just a path; the interface name with an empty property map is enough for
    // addObject() to list the profile and request its settings. The change is announced when that
    // reply arrives.
    if (objectsArrived_)
        addObject(nm::toPath(nm::argumentAt(message, 0)), {{nm::kProfile, {}}});
}

void NmBackend::onProfileRemoved(const QDBusMessage& message) {
    if (objectsArrived_)
        removeObject(nm::toPath(nm::argumentAt(message, 0)));
}

void NmBackend::onProfileUpdated(const QDBusMessage& message) {
    const QString path = message.path();
    if (objectsArrived_ && std::any_of(profiles_.cbegin(), profiles_.cend(),
                                       [&](const Profile& p) { return p.path == path; })) {
        // The former name and type stay in use until the reply arrives. A connection that already
        // has a handle keeps the entry name it was given, even if the profile was renamed.
        fetchProfile(path);
    }
}

// Gives the name under which a profile is offered, or nullopt. Of two dialable profiles called
// "Home" the first in the list has the name; once it is removed, the second takes over. The
// argument must be an element of profiles_, since the loop recognises it by address: a copy would
// meet its own original and be taken for a duplicate.
std::optional<QByteArray> NmBackend::entryNameOf(const Profile& profile) const {
    const auto dialable = [this](const Profile& p) {
        return p.known && !p.id.isEmpty() && options_.types.contains(p.type) && fitsLatin1(p.id);
    };
    if (!dialable(profile))
        return std::nullopt;
    for (const Profile& other : profiles_) {
        if (&other == &profile)
            break;
        if (dialable(other) && other.id == profile.id)
            return std::nullopt;  // the first profile of this id answers for it
    }
    return profile.id.toLatin1();
}

const NmBackend::Profile* NmBackend::profileNamed(const QByteArray& entryName) const {
    for (const Profile& profile : profiles_) {
        // A profile without a name compares as nullopt, which equals no entry name, not even an
        // empty one.
        if (entryNameOf(profile) == entryName)
            return &profile;
    }
    return nullptr;
}

// Can be called at any time and as often as needed, as it touches just connections without a
// handle. The callers repeat it because a connection and its profile's settings can arrive in
// either order.
void NmBackend::assignHandles() {
    for (Active& active : actives_) {
        if (active.handle != 0 || active.hungUp)
            continue;
        const auto profile =
            std::find_if(profiles_.cbegin(), profiles_.cend(),
                         [&](const Profile& p) { return p.path == active.profilePath; });
        if (profile == profiles_.cend())
            continue;
        // A connection of a profile that is not offered, such as one of another type or the second
        // of two equal names, stays at handle 0 and thus unlisted.
        if (const auto name = entryNameOf(*profile)) {
            active.handle = nextHandle_;
            active.entryName = *name;
            // Handles are never 0; after 2^32 - 1 connections they would repeat.
            if (++nextHandle_ == 0)
                nextHandle_ = 1;
        }
    }
}

// The pointer leads into actives_ and holds just until that list changes. Handle 0 is refused
// because connections without a handle carry it.
NmBackend::Active* NmBackend::listed(quint32 handle) {
    assignHandles();
    for (Active& active : actives_) {
        if (handle != 0 && active.handle == handle && !active.hungUp)
            return &active;
    }
    return nullptr;
}

// The device must name the connection in return. A VPN may list the device it runs over, but that
// device belongs to another connection, so the result is null for it.
const NmBackend::Device* NmBackend::deviceOf(const Active& active) const {
    for (const QString& path : active.devices) {
        const auto device = devices_.constFind(path);
        if (device != devices_.cend() && device->activeConnection == active.path)
            return &*device;
    }
    return nullptr;
}

QList<QByteArray> NmBackend::phonebookEntries() {
    QList<QByteArray> names;
    for (const Profile& profile : profiles_) {
        if (const auto name = entryNameOf(profile))
            names << *name;
    }
    return names;
}

QList<ConnectionBackend::Connection> NmBackend::activeConnections() {
    assignHandles();
    QList<Connection> connections;
    for (const Active& active : std::as_const(actives_)) {
        if (active.handle != 0 && !active.hungUp)
            connections << Connection{active.handle, active.entryName};
    }
    // A handle can come later than the list position suggests: if the second connection's profile
    // is known first, it gets handle 1 and the first gets 2. Sorting gives the order in which they
    // became visible.
    std::sort(connections.begin(), connections.end(),
              [](const Connection& a, const Connection& b) { return a.handle < b.handle; });
    return connections;
}

QStringList NmBackend::uplinkInterfaces() {
    QStringList names;
    for (const Active& active : std::as_const(actives_)) {
        if (active.handle == 0 || active.hungUp)
            continue;
        if (const Device* device = deviceOf(active)) {
            // The device's own name and its IP interface can differ, and traffic may show up under
            // either, so both are listed; equal names appear once.
            for (const QString& name : {device->interfaceName, device->ipInterface}) {
                if (!name.isEmpty() && !names.contains(name))
                    names << name;
            }
        }
    }
    return names;
}

std::optional<quint32> NmBackend::connectionState(quint32 handle) {
    const Active* active = listed(handle);
    if (active == nullptr)
        return std::nullopt;
    StateInput input;
    input.activeState = active->state;
    input.vpn = active->vpn;
    // Without a device of its own the device state stays unset, so just the rows on the active
    // connection's state can match.
    if (const Device* device = deviceOf(*active))
        input.deviceState = device->state;
    return stateFor(input);
}

void NmBackend::hangUp(quint32 handle) {
    Active* active = listed(handle);
    if (active == nullptr)
        return;
    // Takes the connection out of all queries at once, before NetworkManager has answered; the
    // entry itself stays until its object is removed.
    active->hungUp = true;
    // The dial no longer waits for an outcome, so the deactivation requested below is not reported
    // as a failure.
    dials_[active->entryName].outstanding = false;
    dials_[active->entryName].held.reset();
    call(nm::kManagerPath, nm::kManager, QStringLiteral("DeactivateConnection"),
         {QVariant::fromValue(QDBusObjectPath(active->path))}, {});
}

void NmBackend::dial(const QByteArray& entryName) {
    const Profile* profile = profileNamed(entryName);
    // dialsInFlight_ covers the time until the reply, when the new connection may not be listed
    // yet and the check below could not see it.
    if (profile == nullptr || dialsInFlight_.contains(entryName))
        return;
    // A connection that is listed but already Disconnected does not block a new dial, and one that
    // was hung up is not in this list at all.
    for (const Connection& connection : activeConnections()) {
        if (connection.entryName == entryName &&
            connectionState(connection.handle) != ConnState::Disconnected) {
            return;  // already being dialed or up
        }
    }
    // Replaces the former record, so a failure of an earlier dial that nobody fetched is not taken
    // for one of this dial.
    dials_[entryName] = Dial{true, std::nullopt, std::nullopt};
    dialsInFlight_.insert(entryName);
    // As the device and the specific object, "/" leaves the choice to NetworkManager.
    const QDBusObjectPath none(QStringLiteral("/"));
    call(nm::kManagerPath, nm::kManager, QStringLiteral("ActivateConnection"),
         {QVariant::fromValue(QDBusObjectPath(profile->path)), QVariant::fromValue(none),
          QVariant::fromValue(none)},
         [this, entryName](const QDBusMessage& reply) {
             // Removed on success and error alike. A successful reply just means that the
             // activation has started; whether it comes up is learned from the signals.
             dialsInFlight_.remove(entryName);
             if (reply.type() == QDBusMessage::ErrorMessage) {
                 recordFailure(entryName, QStringLiteral("%1: %2").arg(reply.errorName(),
                                                                       reply.errorMessage()));
             }
         });
}

std::optional<ConnectionBackend::ByteCounters> NmBackend::byteCounters(quint32 handle) {
    const Active* active = listed(handle);
    if (active == nullptr)
        return std::nullopt;
    // A VPN has no device of its own: its traffic runs over the first device it names.
    const Device* device = deviceOf(*active);
    if (device == nullptr && !active->devices.isEmpty()) {
        const auto first = devices_.constFind(active->devices.first());
        if (first != devices_.cend())
            device = &*first;
    }
    ByteCounters counters;
    // The handle is listed, so the answer is zeros; nullopt is kept for unknown handles.
    if (device == nullptr)
        return counters;
    // The IP interface carries the connection's traffic where it differs from the device, so it is
    // preferred once it is known.
    const QString name =
        device->ipInterface.isEmpty() ? device->interfaceName : device->ipInterface;
    // The name becomes one component of a path; a "/" in it, or a name such as "..", would lead to
    // another folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return counters;
    const QString statistics =
        options_.sysfsRoot + QLatin1Char('/') + name + QStringLiteral("/statistics/");
    // Each counter is read on its own, and one that cannot be read counts as 0.
    counters.transmitted = readCounter(statistics + QStringLiteral("tx_bytes")).value_or(0);
    counters.received = readCounter(statistics + QStringLiteral("rx_bytes")).value_or(0);
    return counters;
}

std::optional<QString> NmBackend::takeDialFailure(const QByteArray& entryName) {
    const auto dial = dials_.find(entryName);
    if (dial == dials_.end() || !dial->failure)
        return std::nullopt;
    std::optional<QString> failure = std::move(dial->failure);
    // Moving from an optional leaves it holding a value, so without this reset the same failure
    // would be answered again, as a text of unspecified content.
    dial->failure.reset();
    return failure;
}

}  // namespace kestro

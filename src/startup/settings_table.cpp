/*
 * Turns the text of each KESTRO_* setting into a checked field of Settings. The table ties a name
 * to its default, the kinds of run that read it, a reader and a message function. readSettings
 * walks the table in order, skips rows of other kinds of run, puts in the default where it is a
 * value, and stops at the first text that a reader refuses. A new setting therefore needs a field,
 * a reader, a message function and a row, and no change to the loop.
 */
#include "startup/settings_table.h"

#include "core/settings.h"
#include "dialup/idle_watch.h"
#include "platform/console_text.h"
#include "usage/sqlite_usage_store.h"

#include <array>

namespace kestro {

namespace {

using namespace Qt::StringLiterals;

// The readers of the rows. Each stores its value only when the whole text is one.

bool readPort(const QString& text, Settings& s) {
    // A refused text leaves the field as it was; the returned false is what makes readSettings
    // stop.
    const std::optional<quint16> port = readPortNumber(text);
    if (port)
        s.port = *port;
    return port.has_value();
}

bool readSecurePort(const QString& text, Settings& s) {
    const std::optional<quint16> port = readPortNumber(text);
    if (port)
        s.securePort = *port;
    return port.has_value();
}

bool readBind(const QString& text, Settings& s) {
    // Empty text is a success with an empty list, not a failure: it arrives when KESTRO_BIND is
    // unset, because that row's default is a description and is not read as a value.
    const std::optional<std::vector<QHostAddress>> addresses =
        text.isEmpty() ? std::vector<QHostAddress>() : readAddressList(text);
    if (addresses)
        s.bindAddresses = *addresses;
    return addresses.has_value();
}
bool readKeyFiles(const QString& text, Settings& s) {
    // As with the bind list, empty text succeeds and means no key file; other text must pass
    // readPathPair as a whole.
    const std::optional<QStringList> files = text.isEmpty() ? QStringList() : readPathPair(text);
    if (files)
        s.keyFiles = *files;
    return files.has_value();
}

bool readAllow(const QString& text, Settings& s) {
    // An unset KESTRO_ALLOW reaches parse as empty text, so what the absence of a rule means is
    // settled there and not here. The optional is not const, so that the policy can be moved out
    // of it.
    std::optional<AllowPolicy> policy = AllowPolicy::parse(text);
    if (policy)
        s.allow = std::move(*policy);
    return policy.has_value();
}

bool readBackend(const QString& text, Settings& s) {
    // The accepted names are built from backendTable(), so a new backend row is accepted here
    // without a change; "auto" is added by hand because it names no row.
    QStringList names{u"auto"_s};
    for (const BackendKind& kind : backendTable())
        names << QString::fromLatin1(kind.name);
    const std::optional<QString> name = readChoice(text, names);
    if (name)
        s.backend = *name;
    return name.has_value();
}

bool readNmTypes(const QString& text, Settings& s) {
    const std::optional<QStringList> types = readNameList(text);
    if (types)
        s.backends.nmTypes = *types;
    return types.has_value();
}

// A path setting with a default value: the path is always there.
template <QString BackendSettings::*field>
bool readBackendPath(const QString& text, Settings& s) {
    // The field is a template argument because SettingRow::read is a plain function pointer and
    // cannot carry captured state. Each instance, such as the one for pppd, is a function of its
    // own that fits the table.
    const std::optional<QString> path = readPath(text);
    if (path)
        s.backends.*field = *path;
    return path.has_value();
}

bool readPhonebook(const QString& text, Settings& s) {
    // Empty text is let through as an empty path, since an unset phonebook stands for the built-in
    // entries; readPath is asked only about text that is there.
    const std::optional<QString> path = text.isEmpty() ? QString() : readPath(text);
    if (path)
        s.backends.phonebook = *path;
    return path.has_value();
}

bool readDialLimit(const QString& text, Settings& s) {
    const std::optional<DialLimitSettings> limits = parseDialLimit(text);
    if (limits)
        s.dialLimits = *limits;
    return limits.has_value();
}

bool readUsageDatabase(const QString& text, Settings& s) {
    // Empty text and "none" are settings but not paths, so they skip readPath. They still go
    // through usageDatabasePath below, which gives the file that is finally used.
    const std::optional<QString> setting =
        text.isEmpty() || text == "none"_L1 ? text : readPath(text);
    if (setting)
        s.usageDatabase = usageDatabasePath(*setting);
    return setting.has_value();
}

bool readVolumeLimits(const QString& text, Settings& s) {
    std::optional<VolumeLimits> limits = parseVolumeLimits(text);
    if (limits)
        s.volumeLimits = std::move(*limits);
    return limits.has_value();
}

bool readLimitAction(const QString& text, Settings& s) {
    const std::optional<QString> action = readChoice(text, {u"block"_s, u"warn"_s});
    // readChoice has already limited the text to the two words, so a value other than "block" is
    // "warn" and gives false.
    if (action)
        s.limitsBlock = *action == "block"_L1;
    return action.has_value();
}

bool readIdleMinutes(const QString& text, Settings& s) {
    const std::optional<int> minutes = parseIdleMinutes(text);
    if (minutes)
        s.idleMinutes = *minutes;
    return minutes.has_value();
}

// The messages of the rows.

QString badPort(const Catalogue& msg, const QString& name, const QString& shown) {
    // Both texts go in with one arg call, which replaces the markers in a single pass. With
    // chained calls, a "%2" inside the first text would be taken for a marker.
    return msg.badPortSetting.arg(name, shown);
}

QString badAddress(const Catalogue& msg, const QString& name, const QString& shown) {
    return msg.badAddressSetting.arg(name, shown);
}

QString badPath(const Catalogue& msg, const QString& name, const QString& shown) {
    return msg.badPathSetting.arg(name, shown);
}

// Picks the message by counting separators: "a:b:c" has two and gets the message about too many
// files, while "a:b" has one, so a path in it must be at fault.
QString badKeyFiles(const Catalogue& msg, const QString& name, const QString& shown) {
    // Escaping adds no ':', so the parts of the shown value are the parts of the value.
    if (shown.count(QLatin1Char(':')) > 1)
        return msg.tooManyKeyFiles.arg(shown);
    return badPath(msg, name, shown);
}

QString badConnectionTypes(const Catalogue& msg, const QString& name, const QString& shown) {
    return msg.badConnectionTypesSetting.arg(name, shown);
}

// The name stays in the signature because the table needs one function type for its messages; this
// text takes the value alone.
QString badAllow(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.badAllowSetting.arg(shown);
}

// "off", PORT, or ADDRESS:PORT with a dotted-decimal IPv4 address or an IPv6 address in
// brackets ("[fd00::1]:8080").
bool readWeb(const QString& text, Settings& s) {
    // Clears the field instead of leaving it, so the result is nullopt whatever it held before.
    if (text == "off"_L1) {
        s.web.reset();
        return true;
    }
    // The last colon splits address from port, but only after a leading bracket or when it is the
    // sole colon. "[fd00::1]:8080" splits at index 9 into "[fd00::1]" and "8080". "fd00::1" has
    // two colons and no bracket, so the whole text is tried as a port and refused.
    const qsizetype colon = text.lastIndexOf(u':');
    const bool addressGiven = colon >= 0 && (text.startsWith(u'[') || text.count(u':') == 1);
    const std::optional<quint16> port = readPortNumber(addressGiven ? text.mid(colon + 1) : text);
    // A port alone, such as "8080", listens on Any, which covers both address families.
    const std::optional<QHostAddress> address =
        addressGiven ? readAddress(text.left(colon)) : QHostAddress(QHostAddress::Any);
    // Both parts are checked before the field is written, so a good port with a bad address
    // changes nothing.
    if (!port || !address)
        return false;
    s.web = WebAddress{*address, *port};
    return true;
}
// Host names (letters, digits, '-' and '.'), separated by commas; blanks around them ignored.
bool readWebHosts(const QString& text, Settings& s) {
    QStringList names;
    constexpr qsizetype kLongestHostName = 253;
    // Empty parts are dropped, so "a,,b" gives two names and empty text gives an empty list. A
    // part made of blanks is not empty at this point: "a, ,b" is refused once trimming leaves
    // nothing.
    for (const QString& item : text.split(u',', Qt::SkipEmptyParts)) {
        const QString name = item.trimmed().toLower();
        if (name.isEmpty() || name.size() > kLongestHostName)
            return false;
        for (const QChar c : name) {
            // isLetterOrNumber accepts letters of any script, so the test below 128 narrows it to
            // ASCII; "ä" is a letter but is refused.
            if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'.')
                return false;
        }
        names << name;
    }
    // Written after the last name has passed, so one bad name keeps the whole list out.
    s.webHosts = names;
    return true;
}

bool readWebCertificate(const QString& text, Settings& s) {
    // Each of the two certificate paths is read on its own; whether both are present shows when
    // openWebPort reads the files.
    const std::optional<QString> path = text.isEmpty() ? QString() : readPath(text);
    if (path)
        s.webCertificate = *path;
    return path.has_value();
}

bool readWebCertificateKey(const QString& text, Settings& s) {
    const std::optional<QString> path = text.isEmpty() ? QString() : readPath(text);
    if (path)
        s.webCertificateKey = *path;
    return path.has_value();
}

QString badWeb(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.badWebSetting.arg(shown);
}

QString badWebHosts(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.badWebHostsSetting.arg(shown);
}

QString badBackend(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.unknownBackendSetting.arg(shown);
}

QString badDialLimit(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.badDialLimitSetting.arg(shown);
}

QString badVolumeLimits(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.badLimitsSetting.arg(shown);
}

QString badLimitAction(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.badLimitActionSetting.arg(shown);
}

QString badIdleMinutes(const Catalogue& msg, const QString& /*name*/, const QString& shown) {
    return msg.badIdleMinutesSetting.arg(shown);
}

}  // namespace

// These stand outside the unnamed namespace because the header declares them extern. That earlier
// declaration gives them external linkage, which a constexpr variable would otherwise not have.
constexpr QLatin1StringView kPortSetting{"KESTRO_PORT"};
constexpr QLatin1StringView kSecurePortSetting{"KESTRO_SECURE_PORT"};
constexpr QLatin1StringView kBindSetting{"KESTRO_BIND"};
constexpr QLatin1StringView kWebSetting{"KESTRO_WEB"};
constexpr QLatin1StringView kWebCertificateSetting{"KESTRO_WEB_CERT"};
constexpr QLatin1StringView kWebCertificateKeySetting{"KESTRO_WEB_CERT_KEY"};

namespace {

// Sets of SettingReaders bits, tested with & in readSettings. This one is 1 + 2 + 4 = 7, so the
// usage report (8) and pairing (16) do not check the port.
constexpr unsigned kPortReaders = kServerReads | kClientReads | kOtherReads;
// The key file row adds kPairReads to this set, giving 3 + 16 = 19: pairing reads the key files
// but not the secure port.
constexpr unsigned kKeyReaders = kServerReads | kClientReads;
constexpr unsigned kRecordReaders = kServerReads | kUsageReportReads;
constexpr unsigned kWebReaders = kServerReads | kPairReads;

// The settings table. A default that is a value is written here and nowhere else in the
// program; the README, the manual page and packaging/kestro.default show the same defaults
// (a test compares them).
const std::array kSettings{
    SettingRow{kPortSetting, "80"_L1, true, kPortReaders, readPort, badPort},
    SettingRow{kBindSetting, "every local address, IPv4 and IPv6"_L1, false, kPortReaders, readBind,
               badAddress},
    SettingRow{"KESTRO_KEY_FILE"_L1, "none"_L1, false, kKeyReaders | kPairReads, readKeyFiles,
               badKeyFiles},
    SettingRow{kSecurePortSetting, "5684"_L1, true, kKeyReaders, readSecurePort, badPort},
    SettingRow{"KESTRO_ALLOW"_L1, "the networks attached to the arrival interface"_L1, false,
               kServerReads, readAllow, badAllow},
    SettingRow{"KESTRO_RAS"_L1, "auto"_L1, true, kServerReads, readBackend, badBackend},
    SettingRow{"KESTRO_PPP_PEERS"_L1, "/etc/ppp/peers"_L1, true, kServerReads,
               readBackendPath<&BackendSettings::pppPeers>, badPath},
    SettingRow{"KESTRO_PPPD"_L1, "/usr/sbin/pppd"_L1, true, kServerReads,
               readBackendPath<&BackendSettings::pppd>, badPath},
    SettingRow{"KESTRO_SYSFS_NET"_L1, "/sys/class/net"_L1, true, kServerReads,
               readBackendPath<&BackendSettings::sysfsNet>, badPath},
    SettingRow{"KESTRO_PHONEBOOK"_L1, "the built-in entries Office and Home"_L1, false,
               kServerReads, readPhonebook, badPath},
    SettingRow{"KESTRO_DIAL_LIMIT"_L1, "20/60"_L1, true, kServerReads, readDialLimit, badDialLimit},
    SettingRow{"KESTRO_USAGE_DB"_L1, "$XDG_STATE_HOME/kestro/usage.sqlite"_L1, false,
               kRecordReaders, readUsageDatabase, badPath},
    SettingRow{"KESTRO_LIMITS"_L1, "none"_L1, false, kRecordReaders, readVolumeLimits,
               badVolumeLimits},
    SettingRow{"KESTRO_LIMIT_ACTION"_L1, "block"_L1, true, kServerReads, readLimitAction,
               badLimitAction},
    SettingRow{"KESTRO_IDLE_MINUTES"_L1, "0"_L1, true, kServerReads, readIdleMinutes,
               badIdleMinutes},
    SettingRow{"KESTRO_NM_TYPES"_L1, "pppoe,gsm,cdma,bluetooth,adsl,vpn,wireguard"_L1, true,
               kServerReads, readNmTypes, badConnectionTypes},
    SettingRow{kWebSetting, "off"_L1, true, kWebReaders, readWeb, badWeb},
    SettingRow{"KESTRO_WEB_HOSTS"_L1, "none"_L1, false, kWebReaders, readWebHosts, badWebHosts},
    SettingRow{kWebCertificateSetting, "none (plain HTTP)"_L1, false, kWebReaders,
               readWebCertificate, badPath},
    SettingRow{kWebCertificateKeySetting, "none"_L1, false, kWebReaders, readWebCertificateKey,
               badPath},
};

}  // namespace

std::span<const SettingRow> settingsTable() {
    return kSettings;
}

// The comparison is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid for the rest of the run and must not be deleted.
const SettingRow* findSettingRow(QLatin1StringView name) {
    for (const SettingRow& row : kSettings) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

SettingsReading readSettings(const SettingLookup& lookup, unsigned readers, const Catalogue& msg) {
    Settings settings;
    for (const SettingRow& row : kSettings) {
        // A skipped row keeps the initial value of its field, and a bad text in it goes unnoticed.
        // For a pairing run, 7 & 16 is 0 for KESTRO_PORT, so the port stays 0.
        if ((row.readers & readers) == 0)
            continue;
        const QString text = lookup(row.name);
        // A default that is a value goes through the same reader as a user's text: an unset
        // KESTRO_PORT is read as "80". For an unset KESTRO_ALLOW the reader gets empty text, since
        // that default is only a description. A variable set to nothing counts as unset.
        const QString value =
            text.isEmpty() && row.defaultIsValue ? QString(row.defaultText) : text;
        // The value is escaped before it enters the message, so control characters in it cannot
        // act on the console. Fields read so far are dropped with the local Settings.
        if (!row.read(value, settings))
            return {std::nullopt, row.badValue(msg, QString(row.name), escapeControls(value))};
    }
    return {std::move(settings), {}};
}

// The lookup that run.cpp passes to readSettings. Unset and empty variables both come back as
// empty text, which is how readSettings recognises a setting without a value.
QString environmentSetting(QLatin1StringView name) {
    // The table's names are literals, so each ends in a NUL.
    return qEnvironmentVariable(name.data());
}

}  // namespace kestro

#pragma once

#include "backends/backend_table.h"
#include "core/admission.h"
#include "core/catalogue.h"
#include "dialup/dial_limits.h"
#include "usage/volume_limits.h"

#include <QHostAddress>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kestro {

// Where the web front listens (KESTRO_WEB).
struct WebAddress {
    QHostAddress address;  // Any (both families) when the setting names only the port
    quint16 port = 0;
};

// Every KESTRO_* setting of one run, read and checked once at the start by readSettings() and
// handed down from there: no other part of the program reads a KESTRO_* variable. A setting
// that the run's kind does not read keeps the value given here.
struct Settings {
    // Every copy that opens the datagram port.
    quint16 port = 0;  // KESTRO_PORT: the local and the remote port
    // KESTRO_BIND: the local addresses; none: every local address of both families
    std::vector<QHostAddress> bindAddresses;
    // Servers and clients.
    QStringList keyFiles;    // KESTRO_KEY_FILE: none, one, or NEW and OLD
    quint16 securePort = 0;  // KESTRO_SECURE_PORT: the keyed messages' local and remote port
    // Servers.
    AllowPolicy allow;  // KESTRO_ALLOW
    QString backend;    // KESTRO_RAS: "auto" or the name of a row of backendTable()
    // KESTRO_NM_TYPES, KESTRO_SYSFS_NET, KESTRO_PPP_PEERS, KESTRO_PPPD, KESTRO_PHONEBOOK
    BackendSettings backends;
    DialLimitSettings dialLimits;  // KESTRO_DIAL_LIMIT
    QString usageDatabase;         // KESTRO_USAGE_DB: the record's file; empty: no record
    VolumeLimits volumeLimits;     // KESTRO_LIMITS
    bool limitsBlock = true;       // KESTRO_LIMIT_ACTION: block (true) or warn (false)
    int idleMinutes = 0;           // KESTRO_IDLE_MINUTES; 0: never
    // Servers, and kestro --pair.
    std::optional<WebAddress> web;  // KESTRO_WEB; nullopt: off
    QStringList webHosts;           // KESTRO_WEB_HOSTS: further names for Host, lower case
    QString webCertificate;         // KESTRO_WEB_CERT: PEM file; empty: plain HTTP
    QString webCertificateKey;      // KESTRO_WEB_CERT_KEY: its private key's PEM file
};

// The kinds of run that read a setting; a run checks the settings its kind reads and no others.
enum SettingReaders : unsigned {
    kServerReads = 1,       // kestro /server
    kClientReads = 2,       // a client's request, and watch mode
    kOtherReads = 4,        // /close, and a command line that asks for nothing
    kUsageReportReads = 8,  // kestro --usage
    kPairReads = 16,        // kestro --pair
};

// One row of the settings table.
struct SettingRow {
    QLatin1StringView name;
    // The default as the documents show it: what an unset (or empty) setting means.
    QLatin1StringView defaultText;
    // True when defaultText is a value of the setting, which is read in its place when the
    // setting is unset; false when it describes what the absence of a value means.
    bool defaultIsValue = false;
    unsigned readers = 0;  // SettingReaders
    // Reads `text` into `settings`; false when it is no value of the setting. `text` is empty
    // only for an unset setting whose default is no value.
    bool (*read)(const QString& text, Settings& settings) = nullptr;
    // The start's message for the bad value `shown` (escaped for a console line).
    QString (*badValue)(const Catalogue& msg, const QString& name, const QString& shown) = nullptr;
};

// The names of the settings that messages outside the table name: KESTRO_PORT,
// KESTRO_SECURE_PORT and KESTRO_BIND.
extern const QLatin1StringView kPortSetting;
extern const QLatin1StringView kSecurePortSetting;
extern const QLatin1StringView kBindSetting;
// And those of the web front: KESTRO_WEB, KESTRO_WEB_CERT, KESTRO_WEB_CERT_KEY.
extern const QLatin1StringView kWebSetting;
extern const QLatin1StringView kWebCertificateSetting;
extern const QLatin1StringView kWebCertificateKeySetting;

// Every KESTRO_* setting, in the order in which they are read and documented.
std::span<const SettingRow> settingsTable();

// The row of that name; null when there is none.
const SettingRow* findSettingRow(QLatin1StringView name);

struct SettingsReading {
    std::optional<Settings> settings;  // empty when a setting has a bad value
    QString problem;                   // then that setting's message
};

// A setting's text by name; empty when it is unset.
using SettingLookup = std::function<QString(QLatin1StringView name)>;

// Reads the settings that the runs of `readers` read, in table order, from `lookup`; the first
// bad value ends the reading with its message in the language of `msg`.
SettingsReading readSettings(const SettingLookup& lookup, unsigned readers, const Catalogue& msg);

// A setting's text in this process's environment.
QString environmentSetting(QLatin1StringView name);

}  // namespace kestro

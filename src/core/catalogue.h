#pragma once

#include "platform/path_trust.h"

#include <QChar>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <span>
#include <string_view>

namespace kestro {

// The texts the program composes into message boxes, labels and datagrams, in the chosen
// language. Several begin or end with a space because they are joined to other text. Every
// QString here has one row in the table of catalogue.cpp that gives it in English and German.
struct Catalogue {
    QString tooManyParameters;
    QString missingParameter;
    QString connectingWith;
    QString makingConnection;
    QString checkingPassword;
    QString failedSuffix;
    QString connected;
    QString disconnecting;
    QString disconnected;
    QString connectionFailed;
    QString notReadySuffix;
    QString noActiveConnection;
    QString disconnectDenied;
    QString alreadyActiveSuffix;
    QString loggingOnToNetwork;
    QString authenticating;
    QString canceled;
    QString noSuchConnection;

    // Beyond the eighteen messages: texts of this program's own.
    // A local port that cannot be held; %1: the port, %2: the setting that names it.
    QString portInUse;
    QString portDenied;
    QString bindAddressMissing;    // %1: the setting (KESTRO_BIND), %2: its address
    QString portNotOpened;         // %3: the local address, %4: its setting, %5: the error number
    QString requestNotSent;        // %1: the server's address, %2: the socket error number
    QString alwaysCloseWhenReady;  // caption of the status window's check box
    QString helpText;              // --help: the command lines and the exit statuses, lines
    QString dialFailed;            // %1: the entry, %2: the connection service's reason
    QString dialFailedRepeatedly;  // %1: the entry, %2: how many more times, %3: the reason
    // A client's server named by a host name that the resolver does not know, or that has no
    // address, or by text that is neither an address nor a name; %1: the text as given.
    QString nameNotFound;

    // Dial limits (KESTRO_DIAL_LIMIT). A refused dial is answered with "message:" +
    // dialRefusedPrefix + one of the three reasons; clients recognise the answer by its beginning.
    QString dialRefusedPrefix;
    QString tooManyDialsFromAddress;  // %1: the requesting address, %2: the wait (waitSeconds,
                                      // waitMinutes)
    QString tooManyDials;             // %1: the wait
    QString entryBackingOff;          // %1: the entry, %2: its failures in a row, %3: the wait
    QString waitSeconds;              // %1: whole seconds, rounded up
    QString waitMinutes;              // %1: whole minutes, rounded up
    QString badDialLimitSetting;      // start-up: %1 the value of KESTRO_DIAL_LIMIT

    // Start-up of a server whose connection backend (KESTRO_RAS) cannot serve.
    QString unknownBackendSetting;  // %1: the value of KESTRO_RAS
    QString noSystemBus;            // %1 the system bus address, %2 the bus library's error
    QString noNetworkManager;       // NetworkManager is not on the system bus at %1
    QString noPeersDirectory;       // %1: the peers directory
    QString noPppdProgram;          // %1: the pppd program
    QString backendChosen;          // %1: the backend KESTRO_RAS=auto took

    // Admission of senders by a server.
    QString badAddressPrefix;   // %1: the server's prefix parameter as given
    QString badAllowSetting;    // %1: the value of KESTRO_ALLOW
    QString notAdmittedReport;  // %1: count since the last line, %2: last sender, %3: its interface

    // Keys (kestro --new-key FILE [IDENTITY]).
    QString keyWritten;      // %1: the file, %2: the key's identity
    QString keyNotWritten;   // %1: the file, %2: why
    QString badKeyIdentity;  // %1: the identity as given
    // KESTRO_KEY_FILE at start-up; %1: the file.
    QString keyFileUnreadable;
    QString keyFileNotOwned;
    QString keyFileOpenToOthers;  // group or others may read or write it
    QString keyFileMalformed;
    QString tooManyKeyFiles;  // %1: the value of KESTRO_KEY_FILE
    // A keyed server's answer on the plain port. Short: it must weigh no more than three
    // times the shortest request it answers ("verify:", 7 bytes) with "message:" before it.
    QString keyRequired;
    // A keyed client whose secure session did not come up; %1: server, %2: port, %3: why.
    QString noSecureSession;
    QString noKeyedServer;  // %1: server, %2: secure port
    // The server answered a keyed client but did not complete the handshake in time: busy
    // with other handshakes, or (silently) a key whose secret is not the server's.
    // %1: server, %2: secure port.
    QString secureHandshakeUnfinished;
    // A keyed server's report line: %1 failed handshakes and %2 rejected records since the
    // last line, %3: the last peer, %4: what failed last.
    QString secureRejectedReport;

    // Watch mode.
    QString watchUnsupportedSuffix;   // after "Kestro-Server " and the server's address
    QString noUplink;                 // no connection is active
    QString uplinkBeingDialed;        // %1: entry, %2: connection state code
    QString uplinkIsConnected;        // %1: entry
    QString uplinkIsDisconnected;     // %1: entry; the line has ended but is still listed
    QString uplinkNoLongerConnected;  // %1: entry; notice when a connected line goes away
    QString menuConnect;              // %1: entry
    QString menuDisconnect;
    QString menuQuit;
    QString watchMenuButton;  // the watch window's button that opens the menu

    // Usage record (the server's record of connections, and kestro --usage).
    QString usageRecordUnusable;    // server start: %1 the file, %2 why; it serves on without
    QString usageCommandHelp;       // --usage with arguments it cannot use: its command line
    QString usageRecordOff;         // KESTRO_USAGE_DB=none
    QString noUsageRecord;          // %1: the file
    QString usageRecordUnreadable;  // %1: the file, %2: why
    QString usageRowsUnreadable;    // %1: the file, %2: how many sessions were left out
    QString usagePeriodTitle;       // the table's title: %1 first day, %2 last day (YYYY-MM-DD)
    QString columnEntry;
    QString columnHost;
    QString columnDay;
    QString columnSessions;
    QString columnOnline;
    QString columnSent;
    QString columnReceived;
    QString totalRow;
    QString outsideKestro;  // the host of connections brought up outside Kestro
    // %1 entry, %2 used, %3 limit, %4 percent (one decimal), %5 first day of the limit month.
    QString limitUse;
    // Idle hang-up and the watch mode's display of usage.
    QString badIdleMinutesSetting;  // start-up: %1 the value of KESTRO_IDLE_MINUTES
    QChar decimalPoint;             // between the whole and the tenths of a number, as in sizes
    QString timeOnline;             // %1: time online as H:MM:SS
    QString bytesThisSession;       // %1: bytes this session, as a size
    QString bytesThisMonth;         // %1: bytes this month, as a size
    QString bytesThisMonthOfLimit;  // %1: bytes this month, %2: the monthly limit, as sizes
    QString quotaReachedNotice;     // notice; %1: percent (80 or 100), %2: entry
    QString idleHangUpNotice;       // notice; %1: seconds of the countdown, %2: minutes idle

    // Usage record and monthly volume limits.
    QString badLimitsSetting;       // %1: the value of KESTRO_LIMITS
    QString badLimitActionSetting;  // %1: the value of KESTRO_LIMIT_ACTION
    // A dial refused (after dialRefusedPrefix): %1 entry, %2 used, %3 limit, %4 the first day of
    // the next limit month (YYYY-MM-DD).
    QString limitUsedUp;
    QString limitReached;           // %1 entry, %2 percent (80 or 100), %3 used, %4 limit
    QString usageRecordNotWritten;  // %1: the store's description of the failure
    // Server start: a limit of KESTRO_LIMITS for an entry the backend does not list; %1 the
    // entry. With a listed name that differs only in case, %2.
    QString limitEntryUnlisted;
    QString limitEntryUnlistedButCase;

    // Start-up: a setting of the settings table whose text is no value of it.
    QString badPortSetting;             // %1: the setting's name, %2: its value
    QString badAddressSetting;          // %1: the setting's name, %2: its value
    QString badPathSetting;             // %1: the setting's name, %2: its value
    QString badConnectionTypesSetting;  // %1: the setting's name, %2: its value

    // Why a file or folder of private state (the usage record, the runtime folder) is not
    // trusted; %1: the path. pathFlawText() picks one.
    QString pathMissing;
    QString pathUnreachable;
    QString pathIsLink;
    QString pathIsNoFile;
    QString pathIsNoFolder;
    QString pathNotOwned;
    QString pathOpenToOthers;  // %2: its mode in octal, such as 0755
    // A server's or /close's start: the folder of the windows' sockets; %1 the folder, %2 why
    // (one of the texts above).
    QString runtimeFolderUnusable;

    // The web front's answers, beside the texts the datagrams carry.
    QString webBadRequest;       // a request the API does not take
    QString webNotPaired;        // the device sent no valid token of this server's key
    QString webTooManyFailures;  // %1: the wait (waitSeconds, waitMinutes)
    QString webTooManyStreams;   // every place for an event stream is taken
    QString webNoUsageRecord;    // the server keeps no usage record
    QString webStateDialing;     // a state of a dial that has no text of its own; %1: the code
    QString webStateOpeningPort;
    QString webStatePortOpened;
    QString webStateDeviceConnected;
    QString webStateAuthenticated;
    QString webStateConnected;
    // Start-up: KESTRO_WEB, KESTRO_WEB_HOSTS and the certificate files.
    QString badWebSetting;           // %1: the value
    QString badWebHostsSetting;      // %1: the value
    QString webCertificateUnusable;  // %1: the setting, %2: the file, %3: why
    // kestro --pair: %1 the device name given.
    QString pairBadName;
    QString pairNeedsKey;
    QString pairNeedsWeb;
    QString pairLink;  // %1: the device name; the link follows on its own line
};

// The placeholders that QString::arg fills in (%1 to %63) found in `text`, as bits 1 to 63:
// the two forms of a row must have the same.
constexpr std::uint64_t placeholdersOf(std::u16string_view text) {
    std::uint64_t found = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'%' || text[i + 1] < u'0' || text[i + 1] > u'9')
            continue;
        unsigned number = text[i + 1] - u'0';
        if (i + 2 < text.size() && text[i + 2] >= u'0' && text[i + 2] <= u'9')
            number = number * 10 + (text[i + 2] - u'0');
        if (number >= 1 && number <= 63)
            found |= std::uint64_t{1} << number;
    }
    return found;
}

// Never defined: a row that calls it cannot be made at compile time, and the error names it.
void catalogueRowLacksAFormOrHasUnmatchedPlaceholders();

// One text of the catalogue: the field it fills and its English and German forms. A row
// whose forms are empty or differ in their placeholders does not compile.
struct CatalogueRow {
    consteval CatalogueRow(QString Catalogue::*textField, std::u16string_view englishForm,
                           std::u16string_view germanForm)
        : text(textField), english(englishForm), german(germanForm) {
        if (english.empty() || german.empty() || placeholdersOf(english) != placeholdersOf(german))
            catalogueRowLacksAFormOrHasUnmatchedPlaceholders();
    }

    QString Catalogue::*text;
    std::u16string_view english;
    std::u16string_view german;
};

// Every row of the catalogue, one for each QString of Catalogue.
std::span<const CatalogueRow> catalogueRows();

// German for the identifiers 1031, 1070, 2055 and 3079; English for every other one.
bool isEnglishLanguage(quint16 languageId);

Catalogue loadMessages(bool isEnglish);

// Why the path `shownPath` (escaped for display by the caller), which must be a `kind`, is not
// trusted, in the language of `msg`; empty for a trusted one.
QString pathFlawText(const Catalogue& msg, const QString& shownPath, PathKind kind,
                     const PathVerdict& verdict);

}  // namespace kestro

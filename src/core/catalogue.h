#pragma once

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
    QString msgTooManyParams;
    QString msgMissingParam;
    QString msgConnectingWith;
    QString msgMakingConnection;
    QString msgCheckingPassword;
    QString msgFailed;
    QString msgConnected;
    QString msgDisconnecting;
    QString msgDisconnected;
    QString msgConnectionFailed;
    QString msgNotReady;
    QString msgNoActiveConnection;
    QString msgDisconnectDenied;
    QString msgAlreadyActive;
    QString msgLogonNetwork;
    QString msgAuthentication;
    QString msgCanceled;
    QString msgNoSuchConnection;

    // Beyond the eighteen messages: texts of this program's own.
    QString txtPortInUse;         // after the server's address
    QString txtPortDenied;        // %1: the port
    QString txtRequestNotSent;    // %1: the server's address, %2: the socket error number
    QString txtAlwaysCloseReady;  // caption of the status window's check box
    QString txtUsage;             // --help: the command lines and the exit statuses, lines
    QString txtDialFailed;        // %1: the entry, %2: the connection service's reason
    QString txtDialFailedMore;    // %1: the entry, %2: how many more times, %3: the reason

    // Dial limits (KESTRO_DIAL_LIMIT). A refused dial is answered with "message:" +
    // msgDialRefused + one of the three reasons; clients recognise the answer by its beginning.
    QString msgDialRefused;
    QString txtDialLimitAddress;  // %1: the requesting address, %2: the wait (txtWaitSeconds,
                                  // txtWaitMinutes)
    QString txtDialLimitTotal;    // %1: the wait
    QString txtDialBackoff;       // %1: the entry, %2: its failures in a row, %3: the wait
    QString txtWaitSeconds;       // %1: whole seconds, rounded up
    QString txtWaitMinutes;       // %1: whole minutes, rounded up
    QString txtBadDialLimit;      // start-up: %1 the value of KESTRO_DIAL_LIMIT

    // Start-up of a server whose connection backend (KESTRO_RAS) cannot serve.
    QString txtUnknownBackend;    // %1: the value of KESTRO_RAS
    QString txtNoSystemBus;       // %1 the system bus address, %2 the bus library's error
    QString txtNoNetworkManager;  // NetworkManager is not on the system bus at %1
    QString txtNoPeersDirectory;  // %1: the peers directory
    QString txtNoPppdProgram;     // %1: the pppd program
    QString txtBackendChosen;     // %1: the backend KESTRO_RAS=auto took

    // Admission of senders by a server.
    QString txtBadPrefix;    // %1: the server's prefix parameter as given
    QString txtBadAllow;     // %1: the value of KESTRO_ALLOW
    QString txtNotAdmitted;  // %1: count since the last line, %2: last sender, %3: its interface

    // Keys (kestro --new-key FILE [IDENTITY]).
    QString txtKeyWritten;      // %1: the file, %2: the key's identity
    QString txtKeyNotWritten;   // %1: the file, %2: why
    QString txtKeyIdentityBad;  // %1: the identity as given
    // KESTRO_KEY_FILE at start-up; %1: the file.
    QString txtKeyFileUnreadable;
    QString txtKeyFileNotOwned;
    QString txtKeyFileOpen;  // group or others may read or write it
    QString txtKeyFileMalformed;
    QString txtKeyFileTooMany;  // %1: the value of KESTRO_KEY_FILE
    // A keyed server's answer on the plain port. Short: it must weigh no more than three
    // times the shortest request it answers ("verify:", 7 bytes) with "message:" before it.
    QString txtNeedsKey;
    // A keyed client whose secure session did not come up; %1: server, %2: port, %3: why.
    QString txtKeyHandshakeFailed;
    QString txtKeyNoAnswer;             // %1: server, %2: secure port
    QString txtKeyHandshakeUnfinished;  // the why of txtKeyHandshakeFailed: the server answered
    // A keyed server's report line: %1 failed handshakes and %2 rejected records since the
    // last line, %3: the last peer, %4: what failed last.
    QString txtSecureRejected;

    // Watch mode.
    QString txtWatchUnsupported;    // after "Kestro-Server " and the server's address
    QString txtUplinkNone;          // no connection is active
    QString txtUplinkDialing;       // %1: entry, %2: connection state code
    QString txtUplinkConnected;     // %1: entry
    QString txtUplinkDisconnected;  // %1: entry; the line has ended but is still listed
    QString txtUplinkDropped;       // %1: entry; notice when a connected line goes away
    QString txtMenuConnect;         // %1: entry
    QString txtMenuDisconnect;
    QString txtMenuQuit;
    QString txtWatchMenuButton;  // the watch window's button that opens the menu

    // Usage record (the server's record of connections, and kestro --usage).
    QString txtUsageRecordUnusable;  // server start: %1 the file, %2 why; it serves on without
    QString txtUsageCommandHelp;     // --usage with arguments it cannot use: its command line
    QString txtUsageRecordOff;       // KESTRO_USAGE_DB=none
    QString txtUsageNoRecord;        // %1: the file
    QString txtUsageUnreadable;      // %1: the file, %2: why
    QString txtUsagePeriod;          // the table's title: %1 first day, %2 last day (YYYY-MM-DD)
    QString txtUsageColumnEntry;
    QString txtUsageColumnHost;
    QString txtUsageColumnDay;
    QString txtUsageColumnSessions;
    QString txtUsageColumnOnline;
    QString txtUsageColumnSent;
    QString txtUsageColumnReceived;
    QString txtUsageTotal;
    QString txtUsageOutsideKestro;  // the host of connections brought up outside Kestro
    // %1 entry, %2 used, %3 limit, %4 percent (one decimal), %5 first day of the limit month.
    QString txtUsageLimit;
    // Idle hang-up and the watch mode's display of usage.
    QString txtBadIdleMinutes;     // start-up: %1 the value of KESTRO_IDLE_MINUTES
    QChar decimalPoint;            // between the whole and the tenths of a number, as in sizes
    QString txtUsageOnline;        // %1: time online as H:MM:SS
    QString txtUsageSession;       // %1: bytes this session, as a size
    QString txtUsageMonth;         // %1: bytes this month, as a size
    QString txtUsageMonthOfLimit;  // %1: bytes this month, %2: the monthly limit, as sizes
    QString txtQuotaReached;       // notice; %1: percent (80 or 100), %2: entry
    QString txtIdleHangingUp;      // notice; %1: seconds of the countdown, %2: minutes idle

    // Usage record and monthly volume limits.
    QString txtBadLimits;       // %1: the value of KESTRO_LIMITS
    QString txtBadLimitAction;  // %1: the value of KESTRO_LIMIT_ACTION
    // A dial refused (after msgDialRefused): %1 entry, %2 used, %3 limit, %4 the first day of
    // the next limit month (YYYY-MM-DD).
    QString txtLimitUsedUp;
    QString txtLimitReached;      // %1 entry, %2 percent (80 or 100), %3 used, %4 limit
    QString txtUsageStoreFailed;  // %1: the store's description of the failure
};

// The placeholders %1 to %63 that `text` holds, as bits 1 to 63; the arguments QString::arg fills
// in.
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

// Reached only by a row that cannot be constant: its compile error names the fault.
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

}  // namespace kestro

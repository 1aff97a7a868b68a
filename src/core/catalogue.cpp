#include "core/catalogue.h"

namespace kestro {

bool isEnglishLanguage(quint16 languageId) {
    switch (languageId) {
        case 1031:  // German (Germany)
        case 1070:  // Upper Sorbian (Germany)
        case 2055:  // German (Switzerland)
        case 3079:  // German (Austria)
            return false;
        default:
            return true;
    }
}

Catalogue loadMessages(bool isEnglish) {
    Catalogue c;
    if (isEnglish) {
        c.msgTooManyParams = QStringLiteral("To much parameters");
        c.msgMissingParam = QStringLiteral("Missing Parameter");
        c.msgConnectingWith = QStringLiteral("Connecting with ");
        c.msgMakingConnection = QStringLiteral("Making connection...");
        c.msgCheckingPassword = QStringLiteral("Checking Password...");
        c.msgFailed = QStringLiteral(" failed");
        c.msgConnected = QStringLiteral("Connectected!");
        c.msgDisconnecting = QStringLiteral("Disconnecting");
        c.msgDisconnected = QStringLiteral("Disconnected");
        c.msgConnectionFailed = QStringLiteral("Connection failed");
        c.msgNotReady = QStringLiteral(" is not ready");
        c.msgNoActiveConnection = QStringLiteral("No active connection found");
        c.msgDisconnectDenied = QStringLiteral("Disconnect denied");
        c.msgAlreadyActive = QStringLiteral(" already active");
        c.msgLogonNetwork = QStringLiteral("Logon Network");
        c.msgAuthentication = QStringLiteral("Authentification...");
        c.msgCanceled = QStringLiteral(" canceled");
        c.msgNoSuchConnection = QStringLiteral("No such connection found");
        c.txtPortInUse = QStringLiteral(" is already in use!");
        c.txtPortDenied = QStringLiteral(
            "Port %1 cannot be opened: permission denied. Allow this program to bind privileged "
            "ports (capability cap_net_bind_service), or set KESTRO_PORT to the same free port "
            "above 1023 on both ends.");
        c.txtRequestNotSent = QStringLiteral("The request could not be sent to %1 (error %2)");
        c.txtAlwaysCloseReady = QStringLiteral("Always close when ready");
        c.txtDialFailed = QStringLiteral("Dialing '%1' failed: %2");
        c.txtDialFailedMore = QStringLiteral("Dialing '%1' failed %2 more times: %3");
        c.msgDialRefused = QStringLiteral("Dial refused: ");
        c.txtDialLimitAddress = QStringLiteral("too many dials from %1; try again in %2");
        c.txtDialLimitTotal = QStringLiteral("too many dials; try again in %1");
        c.txtDialBackoff = QStringLiteral("'%1' failed (failures in a row: %2); try again in %3");
        c.txtWaitSeconds = QStringLiteral("%1 s");
        c.txtWaitMinutes = QStringLiteral("%1 min");
        c.txtBadDialLimit = QStringLiteral(
            "KESTRO_DIAL_LIMIT=%1 is no dial limit; use off, PER_ADDRESS/TOTAL (per hour) or "
            "PER_ADDRESS/TOTAL/WINDOW such as 20/60/1h, counts of 1 to 100000, PER_ADDRESS at "
            "most TOTAL, a window of 1s to 7d.");
        c.txtUnknownBackend =
            QStringLiteral("KESTRO_RAS=%1 names no connection backend; use auto, nm, pppd or sim.");
        c.txtNoSystemBus =
            QStringLiteral("KESTRO_RAS=nm: the system bus at %1 cannot be reached (%2).");
        c.txtNoNetworkManager = QStringLiteral(
            "KESTRO_RAS=nm: NetworkManager (org.freedesktop.NetworkManager) is not running on "
            "the system bus at %1.");
        c.txtNoPeersDirectory = QStringLiteral(
            "KESTRO_RAS=pppd: the peers directory %1 cannot be read (KESTRO_PPP_PEERS).");
        c.txtNoPppdProgram = QStringLiteral(
            "KESTRO_RAS=pppd: the program %1 cannot be run (KESTRO_PPPD); pppd needs root or "
            "membership of the group dip.");
        c.txtBackendChosen = QStringLiteral("connection backend: %1 (KESTRO_RAS=auto)");
        c.txtBadPrefix = QStringLiteral(
            "The address prefix '%1' is not the beginning of an IPv4 address, such as "
            "192.0.2. or 10.1.");
        c.txtBadAllow = QStringLiteral(
            "KESTRO_ALLOW='%1' is neither 'any' nor a comma-separated list of IPv4 networks "
            "in CIDR form (ADDRESS/BITS).");
        c.txtNotAdmitted =
            QStringLiteral("%1 datagrams not admitted and dropped, the last from %2 on %3");
        c.txtKeyWritten = QStringLiteral(
            "Key '%2' written to %1 (mode 0600). Copy it to every client as a file of that "
            "user's own with mode 0600, and name it in KESTRO_KEY_FILE there and on the server.");
        c.txtKeyNotWritten = QStringLiteral("No key written to %1: %2");
        c.txtKeyIdentityBad =
            QStringLiteral("'%1' is no key identity: 1 to 32 letters, digits, '.', '_' or '-'.");
        c.txtKeyFileUnreadable = QStringLiteral(
            "The key file %1 (KESTRO_KEY_FILE) cannot be read: it must exist and be a regular "
            "file, not a "
            "link.");
        c.txtKeyFileNotOwned = QStringLiteral(
            "The key file %1 (KESTRO_KEY_FILE) belongs to another user; it must be your own.");
        c.txtKeyFileOpen = QStringLiteral(
            "The key file %1 (KESTRO_KEY_FILE) may be read or written by others; run chmod 600 "
            "on it, and make a new key if others may have read it.");
        c.txtKeyFileMalformed = QStringLiteral(
            "The key file %1 (KESTRO_KEY_FILE) is not a key file: one line IDENTITY and 64 "
            "hexadecimal digits (kestro --new-key FILE makes one).");
        c.txtKeyFileTooMany = QStringLiteral(
            "KESTRO_KEY_FILE='%1' names more than two key files (NEW:OLD while a key changes).");
        c.txtNeedsKey = QStringLiteral("Key required");
        c.txtKeyHandshakeUnfinished = QStringLiteral("the handshake was not completed");
        c.txtKeyHandshakeFailed =
            QStringLiteral("No secure session with %1 (port %2): %3. Is the key the server's?");
        c.txtKeyNoAnswer = QStringLiteral(
            "%1 did not answer on the secure port %2 (KESTRO_SECURE_PORT): no keyed server "
            "there.");
        c.txtSecureRejected = QStringLiteral(
            "%1 secure handshakes failed and %2 records rejected, the last from %3: %4");
        c.txtUsage = QStringLiteral(
            "Usage: kestro /server [/ADDRESS-PREFIX]\n"
            "       kestro /SERVER-ADDRESS /connect:\"ENTRY\"\n"
            "       kestro /SERVER-ADDRESS /disconnect\n"
            "       kestro /SERVER-ADDRESS /watch\n"
            "       kestro /close\n"
            "       kestro --new-key FILE [IDENTITY]\n"
            "       kestro --usage [--month YYYY-MM | --days N] [--by entry|host|day] [--json]\n"
            "       kestro --help | --version\n"
            "\n"
            "Shares the uplink of a gateway: the server dials and hangs up its connection\n"
            "entries when a client of the network asks; the client shows the progress.\n"
            "/watch stays running and shows the server's uplink live.\n"
            "/close ends the server of this user on this computer.\n"
            "--new-key writes a fresh key for KESTRO_KEY_FILE (mode 0600, never over a file).\n"
            "--usage shows the connections the server recorded, and the limits' use.\n"
            "\n"
            "Exit status of a client without a display, which ends by itself:\n"
            "  0  the line is as asked (connected, or disconnected)\n"
            "  1  the start failed (parameters, no server, port, key)\n"
            "  2  refused, or the line failed\n"
            "  3  another entry is already active\n"
            "  4  no final answer within 75 seconds\n"
            "\n"
            "Settings: KESTRO_PORT, KESTRO_BIND, KESTRO_KEY_FILE, KESTRO_RAS and more; see\n"
            "kestro(1).");
        c.txtWatchUnsupported = QStringLiteral(" does not support watching");
        c.txtUplinkNone = QStringLiteral("No connection");
        c.txtUplinkDialing = QStringLiteral("'%1' is being dialed (state %2)");
        c.txtUplinkConnected = QStringLiteral("'%1' is connected");
        c.txtUplinkDisconnected = QStringLiteral("'%1' is disconnected");
        c.txtUplinkDropped = QStringLiteral("'%1' is no longer connected");
        c.txtMenuConnect = QStringLiteral("Connect '%1'");
        c.txtMenuDisconnect = QStringLiteral("Disconnect");
        c.txtMenuQuit = QStringLiteral("Quit");
        c.txtWatchMenuButton = QStringLiteral("Connection");
        // Usage record.
        c.txtUsageRecordUnusable = QStringLiteral(
            "The usage record %1 cannot be used: %2. The server goes on without recording.");
        c.txtUsageCommandHelp = QStringLiteral(
            "Usage: kestro --usage [--month YYYY-MM | --days N] [--by entry|host|day] [--json]\n"
            "       (--days: the last N days up to today, 1 to 3660; default: this month)");
        c.txtUsageRecordOff = QStringLiteral("The usage record is off (KESTRO_USAGE_DB=none).");
        c.txtUsageNoRecord = QStringLiteral(
            "There is no usage record at %1 (a server writes it; KESTRO_USAGE_DB names another "
            "file).");
        c.txtUsageUnreadable = QStringLiteral("The usage record %1 cannot be read: %2.");
        c.txtUsagePeriod = QStringLiteral("Usage from %1 to %2");
        c.txtUsageColumnEntry = QStringLiteral("Entry");
        c.txtUsageColumnHost = QStringLiteral("Host");
        c.txtUsageColumnDay = QStringLiteral("Day");
        c.txtUsageColumnSessions = QStringLiteral("Sessions");
        c.txtUsageColumnOnline = QStringLiteral("Online");
        c.txtUsageColumnSent = QStringLiteral("Sent");
        c.txtUsageColumnReceived = QStringLiteral("Received");
        c.txtUsageTotal = QStringLiteral("Total");
        c.txtUsageOutsideKestro = QStringLiteral("outside Kestro");
        c.txtUsageLimit = QStringLiteral("Limit of %1: %2 of %3 used (%4 %) in the month from %5");
        // Idle hang-up and the watch mode's display of usage.
        c.txtBadIdleMinutes = QStringLiteral(
            "KESTRO_IDLE_MINUTES=%1 is no idle time; use whole minutes from 0 (off) to 10080 "
            "(one week).");
        c.decimalPoint = u'.';
        c.txtUsageOnline = QStringLiteral("Online %1");
        c.txtUsageSession = QStringLiteral("%1 this session");
        c.txtUsageMonth = QStringLiteral("%1 this month");
        c.txtUsageMonthOfLimit = QStringLiteral("%1 of %2 this month");
        c.txtQuotaReached = QStringLiteral("'%2' has used %1 % of its monthly volume");
        c.txtIdleHangingUp = QStringLiteral("Hanging up in %1 s: idle for %2 minutes");

        c.txtUsageDecimalPoint = QStringLiteral(".");

        // Usage record and monthly volume limits.
        c.txtBadLimits = QStringLiteral(
            "KESTRO_LIMITS=%1 is no list of volume limits; use ENTRY=AMOUNT with a unit (B, KiB, "
            "MiB, GiB, TiB, kB, MB, GB, TB), separated by commas, optionally followed by "
            ";start=DAY (1 to 28), such as Office=10 GiB;start=15.");
        c.txtBadLimitAction =
            QStringLiteral("KESTRO_LIMIT_ACTION=%1 is no limit action; use block or warn.");
        c.txtLimitUsedUp = QStringLiteral("'%1' has used its monthly volume (%2 of %3) until %4");
        c.txtLimitReached = QStringLiteral("'%1' has used %2 % of its monthly volume (%3 of %4)");
        c.txtUsageStoreFailed =
            QStringLiteral("The usage record cannot be written (%1); the server goes on serving.");

        // Settings whose text is no value of them.
        c.txtBadPortSetting =
            QStringLiteral("%1=%2 is no port number; use a whole number from 1 to 65535.");
        c.txtBadAddressSetting = QStringLiteral(
            "%1=%2 is no IP address; use an address of this computer such as 127.0.0.2, or "
            "leave it unset for every local IPv4 address.");
        c.txtBadPathSetting = QStringLiteral(
            "%1=%2 is no usable path; a path has at most 4095 bytes and no control characters.");
        c.txtBadConnectionTypesSetting = QStringLiteral(
            "%1=%2 is no list of connection types; use NetworkManager connection types "
            "separated by commas, such as pppoe,gsm,vpn.");
    } else {
        c.msgTooManyParams = QStringLiteral("Zu viele Parameter");
        c.msgMissingParam = QStringLiteral("Parameter fehlt");
        c.msgConnectingWith = QStringLiteral("Verbinden mit ");
        c.msgMakingConnection = QStringLiteral("Verbindung wird aufgebaut...");
        c.msgCheckingPassword = QStringLiteral("Passwort wird \u00fcberpr\u00fcft...");
        c.msgFailed = QStringLiteral(" fehlgeschlagen");
        c.msgConnected = QStringLiteral("Verbindung ist bereit");
        c.msgDisconnecting = QStringLiteral("Trennen...");
        c.msgDisconnected = QStringLiteral("Verbindung wurde getrennt");
        c.msgConnectionFailed = QStringLiteral("Verbindung ist fehlgeschlagen");
        c.msgNotReady = QStringLiteral(" ist nicht bereit");
        c.msgNoActiveConnection = QStringLiteral("Keine Verbindung aktiv!");
        c.msgDisconnectDenied = QStringLiteral("Beenden wurde abgewiesen!");
        c.msgAlreadyActive = QStringLiteral(" bereits aktiv");
        c.msgLogonNetwork = QStringLiteral("Am Netzwerk anmelden...");
        c.msgAuthentication = QStringLiteral("Authentifikation...");
        c.msgCanceled = QStringLiteral(" abgebrochen");
        c.msgNoSuchConnection = QStringLiteral("Verbindung existiert nicht");
        c.txtPortInUse = QStringLiteral(" wird bereits verwendet!");
        c.txtPortDenied = QStringLiteral(
            "Port %1 kann nicht ge\u00f6ffnet werden: Zugriff verweigert. Erlauben Sie diesem "
            "Programm, privilegierte Ports zu belegen (Capability cap_net_bind_service), oder "
            "setzen Sie KESTRO_PORT auf beiden Seiten auf denselben freien Port \u00fcber 1023.");
        c.txtRequestNotSent =
            QStringLiteral("Die Anfrage konnte nicht an %1 gesendet werden (Fehler %2)");
        c.txtAlwaysCloseReady = QStringLiteral("Immer &automatisch schlie\u00dfen wenn bereit");
        c.txtDialFailed = QStringLiteral("W\u00e4hlen von '%1' ist fehlgeschlagen: %2");
        c.txtDialFailedMore =
            QStringLiteral("W\u00e4hlen von '%1' ist noch %2-mal fehlgeschlagen: %3");
        c.msgDialRefused = QStringLiteral("W\u00e4hlen abgewiesen: ");
        c.txtDialLimitAddress =
            QStringLiteral("zu viele W\u00e4hlversuche von %1; erneut versuchen in %2");
        c.txtDialLimitTotal = QStringLiteral("zu viele W\u00e4hlversuche; erneut versuchen in %1");
        c.txtDialBackoff = QStringLiteral(
            "'%1' ist fehlgeschlagen (Fehlschl\u00e4ge nacheinander: %2); erneut versuchen in %3");
        c.txtWaitSeconds = QStringLiteral("%1 s");
        c.txtWaitMinutes = QStringLiteral("%1 min");
        c.txtBadDialLimit = QStringLiteral(
            "KESTRO_DIAL_LIMIT=%1 ist keine W\u00e4hlgrenze; m\u00f6glich sind off, "
            "PRO_ADRESSE/GESAMT (je Stunde) oder PRO_ADRESSE/GESAMT/ZEITRAUM wie 20/60/1h, "
            "Anzahlen von 1 bis 100000, PRO_ADRESSE h\u00f6chstens GESAMT, ein Zeitraum von 1s "
            "bis 7d.");
        c.txtUnknownBackend = QStringLiteral(
            "KESTRO_RAS=%1 nennt keine Verbindungsart; m\u00f6glich sind auto, nm, pppd und sim.");
        c.txtNoSystemBus =
            QStringLiteral("KESTRO_RAS=nm: der Systembus unter %1 ist nicht erreichbar (%2).");
        c.txtNoNetworkManager = QStringLiteral(
            "KESTRO_RAS=nm: NetworkManager (org.freedesktop.NetworkManager) l\u00e4uft nicht am "
            "Systembus unter %1.");
        c.txtNoPeersDirectory = QStringLiteral(
            "KESTRO_RAS=pppd: das Verzeichnis der Gegenstellen %1 ist nicht lesbar "
            "(KESTRO_PPP_PEERS).");
        c.txtNoPppdProgram = QStringLiteral(
            "KESTRO_RAS=pppd: das Programm %1 kann nicht gestartet werden (KESTRO_PPPD); pppd "
            "braucht root oder die Mitgliedschaft in der Gruppe dip.");
        c.txtBackendChosen = QStringLiteral("Verbindungsart: %1 (KESTRO_RAS=auto)");
        c.txtBadPrefix = QStringLiteral(
            "Das Adresspr\u00e4fix '%1' ist nicht der Anfang einer IPv4-Adresse wie 192.0.2. "
            "oder 10.1.");
        c.txtBadAllow = QStringLiteral(
            "KESTRO_ALLOW='%1' ist weder 'any' noch eine durch Kommas getrennte Liste von "
            "IPv4-Netzen in CIDR-Form (ADRESSE/BITS).");
        c.txtNotAdmitted =
            QStringLiteral("%1 Datagramme nicht zugelassen und verworfen, das letzte von %2 an %3");
        c.txtKeyWritten = QStringLiteral(
            "Schl\u00fcssel '%2' in %1 geschrieben (Modus 0600). Kopieren Sie ihn auf jeden "
            "Client als eigene Datei des Benutzers mit Modus 0600 und nennen Sie ihn dort und "
            "auf dem Server in KESTRO_KEY_FILE.");
        c.txtKeyNotWritten = QStringLiteral("Kein Schl\u00fcssel in %1 geschrieben: %2");
        c.txtKeyIdentityBad = QStringLiteral(
            "'%1' ist keine Schl\u00fcsselkennung: 1 bis 32 Buchstaben, Ziffern, '.', '_' "
            "oder '-'.");
        c.txtKeyFileUnreadable = QStringLiteral(
            "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) kann nicht gelesen werden: sie muss "
            "existieren und eine gew\u00f6hnliche Datei sein, keine Verkn\u00fcpfung.");
        c.txtKeyFileNotOwned = QStringLiteral(
            "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) geh\u00f6rt einem anderen Benutzer; "
            "sie muss Ihre eigene sein.");
        c.txtKeyFileOpen = QStringLiteral(
            "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) darf von anderen gelesen oder "
            "geschrieben werden; f\u00fchren Sie chmod 600 darauf aus und erzeugen Sie einen "
            "neuen Schl\u00fcssel, wenn andere ihn gelesen haben k\u00f6nnten.");
        c.txtKeyFileMalformed = QStringLiteral(
            "Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) ist keine: eine Zeile KENNUNG und 64 "
            "Hexadezimalziffern (kestro --new-key DATEI erzeugt eine).");
        c.txtKeyFileTooMany = QStringLiteral(
            "KESTRO_KEY_FILE='%1' nennt mehr als zwei Schl\u00fcsseldateien (NEU:ALT w\u00e4hrend "
            "eines Schl\u00fcsselwechsels).");
        c.txtNeedsKey = QStringLiteral("Key ben\u00f6tigt");
        c.txtKeyHandshakeUnfinished = QStringLiteral("der Handshake wurde nicht abgeschlossen");
        c.txtKeyHandshakeFailed = QStringLiteral(
            "Keine sichere Sitzung mit %1 (Port %2): %3. Ist der Schl\u00fcssel der des Servers?");
        c.txtKeyNoAnswer = QStringLiteral(
            "%1 hat am sicheren Port %2 (KESTRO_SECURE_PORT) nicht geantwortet: dort ist kein "
            "Server mit Schl\u00fcssel.");
        c.txtSecureRejected = QStringLiteral(
            "%1 sichere Handshakes fehlgeschlagen und %2 Records verworfen, zuletzt von %3: %4");
        c.txtUsage = QStringLiteral(
            "Aufruf: kestro /server [/ADRESS-PR\u00c4FIX]\n"
            "        kestro /SERVER-ADRESSE /connect:\"EINTRAG\"\n"
            "        kestro /SERVER-ADRESSE /disconnect\n"
            "        kestro /SERVER-ADRESSE /watch\n"
            "        kestro /close\n"
            "        kestro --new-key DATEI [KENNUNG]\n"
            "        kestro --usage [--month JJJJ-MM | --days N] [--by entry|host|day] [--json]\n"
            "        kestro --help | --version\n"
            "\n"
            "Teilt die Verbindung eines Gateways: der Server w\u00e4hlt und trennt seine\n"
            "Verbindungseintr\u00e4ge, wenn ein Client im Netz darum bittet; der Client zeigt\n"
            "den Fortschritt. /watch bleibt ge\u00f6ffnet und zeigt laufend die Verbindung\n"
            "des Servers. /close beendet den Server dieses Benutzers auf diesem Rechner.\n"
            "--new-key schreibt einen neuen Schl\u00fcssel f\u00fcr KESTRO_KEY_FILE (Modus 0600,\n"
            "nie \u00fcber eine bestehende Datei).\n"
            "--usage zeigt die vom Server protokollierten Verbindungen und die Limits.\n"
            "\n"
            "Exit-Status eines Clients ohne Bildschirm, der sich selbst beendet:\n"
            "  0  die Leitung ist wie gew\u00fcnscht (verbunden oder getrennt)\n"
            "  1  der Start ist gescheitert (Parameter, kein Server, Port, Schl\u00fcssel)\n"
            "  2  abgewiesen, oder die Verbindung ist fehlgeschlagen\n"
            "  3  ein anderer Eintrag ist bereits aktiv\n"
            "  4  keine abschlie\u00dfende Antwort innerhalb von 75 Sekunden\n"
            "\n"
            "Einstellungen: KESTRO_PORT, KESTRO_BIND, KESTRO_KEY_FILE, KESTRO_RAS und weitere;\n"
            "siehe kestro(1).");
        c.txtWatchUnsupported = QStringLiteral(" unterst\u00fctzt keine Beobachtung");
        c.txtUplinkNone = QStringLiteral("Keine Verbindung");
        c.txtUplinkDialing = QStringLiteral("'%1' wird aufgebaut (Zustand %2)");
        c.txtUplinkConnected = QStringLiteral("'%1' ist verbunden");
        c.txtUplinkDisconnected = QStringLiteral("'%1' ist getrennt");
        c.txtUplinkDropped = QStringLiteral("'%1' ist nicht mehr verbunden");
        c.txtMenuConnect = QStringLiteral("'%1' verbinden");
        c.txtMenuDisconnect = QStringLiteral("Trennen");
        c.txtMenuQuit = QStringLiteral("Beenden");
        c.txtWatchMenuButton = QStringLiteral("Verbindung");
        // Usage record.
        c.txtUsageRecordUnusable = QStringLiteral(
            "Das Nutzungsprotokoll %1 ist nicht verwendbar: %2. Der Server arbeitet ohne "
            "Protokoll weiter.");
        c.txtUsageCommandHelp = QStringLiteral(
            "Aufruf: kestro --usage [--month JJJJ-MM | --days N] [--by entry|host|day] [--json]\n"
            "        (--days: die letzten N Tage bis heute, 1 bis 3660; sonst: dieser Monat)");
        c.txtUsageRecordOff =
            QStringLiteral("Das Nutzungsprotokoll ist abgeschaltet (KESTRO_USAGE_DB=none).");
        c.txtUsageNoRecord = QStringLiteral(
            "Es gibt kein Nutzungsprotokoll unter %1 (ein Server schreibt es; KESTRO_USAGE_DB "
            "nennt eine andere Datei).");
        c.txtUsageUnreadable =
            QStringLiteral("Das Nutzungsprotokoll %1 kann nicht gelesen werden: %2.");
        c.txtUsagePeriod = QStringLiteral("Nutzung vom %1 bis %2");
        c.txtUsageColumnEntry = QStringLiteral("Eintrag");
        c.txtUsageColumnHost = QStringLiteral("Rechner");
        c.txtUsageColumnDay = QStringLiteral("Tag");
        c.txtUsageColumnSessions = QStringLiteral("Sitzungen");
        c.txtUsageColumnOnline = QStringLiteral("Online");
        c.txtUsageColumnSent = QStringLiteral("Gesendet");
        c.txtUsageColumnReceived = QStringLiteral("Empfangen");
        c.txtUsageTotal = QStringLiteral("Summe");
        c.txtUsageOutsideKestro = QStringLiteral("au\u00dferhalb von Kestro");
        c.txtUsageLimit =
            QStringLiteral("Limit von %1: %2 von %3 verbraucht (%4 %) im Monat ab %5");
        // Idle hang-up and the watch mode's display of usage.
        c.txtBadIdleMinutes = QStringLiteral(
            "KESTRO_IDLE_MINUTES=%1 ist keine Leerlaufzeit; m\u00f6glich sind ganze Minuten von 0 "
            "(aus) bis 10080 (eine Woche).");
        c.decimalPoint = u',';
        c.txtUsageOnline = QStringLiteral("Online %1");
        c.txtUsageSession = QStringLiteral("%1 in dieser Sitzung");
        c.txtUsageMonth = QStringLiteral("%1 in diesem Monat");
        c.txtUsageMonthOfLimit = QStringLiteral("%1 von %2 in diesem Monat");
        c.txtQuotaReached = QStringLiteral("'%2' hat %1 % des Monatsvolumens verbraucht");
        c.txtIdleHangingUp = QStringLiteral("Auflegen in %1 s: seit %2 Minuten unbenutzt");

        c.txtUsageDecimalPoint = QStringLiteral(",");

        // Usage record and monthly volume limits.
        c.txtBadLimits = QStringLiteral(
            "KESTRO_LIMITS=%1 ist keine Liste von Volumengrenzen; m\u00f6glich ist EINTRAG=MENGE "
            "mit Einheit (B, KiB, MiB, GiB, TiB, kB, MB, GB, TB), durch Kommas getrennt, "
            "wahlweise gefolgt von ;start=TAG (1 bis 28), wie Office=10 GiB;start=15.");
        c.txtBadLimitAction = QStringLiteral(
            "KESTRO_LIMIT_ACTION=%1 ist keine Grenzaktion; m\u00f6glich sind block und warn.");
        c.txtLimitUsedUp =
            QStringLiteral("'%1' hat sein Monatsvolumen bis %4 verbraucht (%2 von %3)");
        c.txtLimitReached =
            QStringLiteral("'%1' hat %2 % seines Monatsvolumens verbraucht (%3 von %4)");
        c.txtUsageStoreFailed = QStringLiteral(
            "Die Nutzungsaufzeichnung kann nicht geschrieben werden (%1); der Server arbeitet "
            "weiter.");

        // Settings whose text is no value of them.
        c.txtBadPortSetting = QStringLiteral(
            "%1=%2 ist keine Portnummer; m\u00f6glich sind ganze Zahlen von 1 bis 65535.");
        c.txtBadAddressSetting = QStringLiteral(
            "%1=%2 ist keine IP-Adresse; m\u00f6glich ist eine Adresse dieses Rechners wie "
            "127.0.0.2, ohne Wert gelten alle lokalen IPv4-Adressen.");
        c.txtBadPathSetting = QStringLiteral(
            "%1=%2 ist kein brauchbarer Pfad; ein Pfad hat h\u00f6chstens 4095 Bytes und keine "
            "Steuerzeichen.");
        c.txtBadConnectionTypesSetting = QStringLiteral(
            "%1=%2 ist keine Liste von Verbindungstypen; m\u00f6glich sind durch Kommas "
            "getrennte Verbindungstypen von NetworkManager wie pppoe,gsm,vpn.");
    }
    return c;
}

}  // namespace kestro

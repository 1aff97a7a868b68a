/*
 * Keeps the program's messages in English and German side by side in one constant table and copies
 * one of the two columns into a Catalogue, whose fields other code reads by name. Compile-time
 * checks compare the table with the members of Catalogue, so a field without a row, or with two,
 * stops the build instead of showing an empty or wrong text. A numeric language id can be turned
 * into the English-or-German flag that selects the column. A filled Catalogue then serves to word
 * the result of a path check. Nothing here holds state that changes, so the functions may be
 * called in any order.
 */
#include "core/catalogue.h"

#include <cstddef>
#include <iterator>

namespace kestro {
namespace {

constexpr CatalogueRow kRows[] = {
    // Parameters, the dial's states and results, and the server's answers; the client
    // recognises the answers by these texts, in either language.
    {&Catalogue::tooManyParameters, u"To much parameters", u"Zu viele Parameter"},
    {&Catalogue::missingParameter, u"Missing Parameter", u"Parameter fehlt"},
    {&Catalogue::connectingWith, u"Connecting with ", u"Verbinden mit "},
    {&Catalogue::makingConnection, u"Making connection...", u"Verbindung wird aufgebaut..."},
    {&Catalogue::checkingPassword, u"Checking Password...",
     u"Passwort wird \u00fcberpr\u00fcft..."},
    {&Catalogue::failedSuffix, u" failed", u" fehlgeschlagen"},
    {&Catalogue::connected, u"Connectected!", u"Verbindung ist bereit"},
    {&Catalogue::disconnecting, u"Disconnecting", u"Trennen..."},
    {&Catalogue::disconnected, u"Disconnected", u"Verbindung wurde getrennt"},
    {&Catalogue::connectionFailed, u"Connection failed", u"Verbindung ist fehlgeschlagen"},
    {&Catalogue::notReadySuffix, u" is not ready", u" ist nicht bereit"},
    {&Catalogue::noActiveConnection, u"No active connection found", u"Keine Verbindung aktiv!"},
    {&Catalogue::disconnectDenied, u"Disconnect denied", u"Beenden wurde abgewiesen!"},
    {&Catalogue::alreadyActiveSuffix, u" already active", u" bereits aktiv"},
    {&Catalogue::loggingOnToNetwork, u"Logon Network", u"Am Netzwerk anmelden..."},
    {&Catalogue::authenticating, u"Authentification...", u"Authentifikation..."},
    {&Catalogue::canceled, u" canceled", u" abgebrochen"},
    {&Catalogue::noSuchConnection, u"No such connection found", u"Verbindung existiert nicht"},

    // Ports, requests, the status window, dial failures.
    {&Catalogue::portInUse, u"Port %1 (%2) is already in use!",
     u"Port %1 (%2) wird bereits verwendet!"},
    {&Catalogue::portDenied,
     u"Port %1 (%2) cannot be opened: permission denied. Allow this program to bind privileged "
     u"ports (capability cap_net_bind_service), or set %2 to the same free port above 1023 on "
     u"both ends.",
     u"Port %1 (%2) kann nicht ge\u00f6ffnet werden: Zugriff verweigert. Erlauben Sie diesem "
     u"Programm, privilegierte Ports zu belegen (Capability cap_net_bind_service), oder "
     u"setzen Sie %2 auf beiden Seiten auf denselben freien Port \u00fcber 1023."},
    {&Catalogue::bindAddressMissing,
     u"%1=%2 is no address of this computer; use its own addresses, or leave %1 unset for "
     u"every local address.",
     u"%1=%2 ist keine Adresse dieses Rechners; m\u00f6glich sind seine eigenen Adressen, "
     u"ohne Wert gelten alle lokalen Adressen."},
    {&Catalogue::portNotOpened, u"Port %1 (%2) cannot be opened on %3 (%4): error %5.",
     u"Port %1 (%2) kann auf %3 (%4) nicht ge\u00f6ffnet werden: Fehler %5."},
    {&Catalogue::requestNotSent, u"The request could not be sent to %1 (error %2)",
     u"Die Anfrage konnte nicht an %1 gesendet werden (Fehler %2)"},
    {&Catalogue::nameNotFound,
     u"The name %1 was not found; give the server's address or a name that this computer can "
     u"resolve.",
     u"Der Name %1 wurde nicht gefunden; geben Sie die Adresse des Servers an oder einen Namen, "
     u"den dieser Rechner aufl\u00f6sen kann."},
    {&Catalogue::alwaysCloseWhenReady, u"Always close when ready",
     u"Immer &automatisch schlie\u00dfen wenn bereit"},
    {&Catalogue::helpText,
     u"Usage: kestro /server [/ADDRESS-PREFIX]\n"
     u"       kestro /SERVER-ADDRESS /connect:\"ENTRY\"\n"
     u"       kestro /SERVER-ADDRESS /disconnect\n"
     u"       kestro /SERVER-ADDRESS /watch\n"
     u"       kestro /close\n"
     u"       kestro --new-key FILE [IDENTITY]\n"
     u"       kestro --usage [--month YYYY-MM | --days N] [--by entry|host|day] [--json]\n"
     u"       kestro --pair DEVICE [HOST]\n"
     u"       kestro --help | --version\n"
     u"\n"
     u"Shares the uplink of a gateway: the server dials and hangs up its connection\n"
     u"entries when a client of the network asks; the client shows the progress.\n"
     u"/watch stays running and shows the server's uplink live.\n"
     u"/close ends the server of this user on this computer.\n"
     u"SERVER-ADDRESS is an IPv4 or IPv6 address (fd00::1, [fd00::1]) or a host name.\n"
     u"--new-key writes a fresh key for KESTRO_KEY_FILE (mode 0600, never over a file).\n"
     u"--usage shows the connections the server recorded, and the limits' use.\n"
     u"--pair prints the link (and its QR code) that lets a device use the web page of a\n"
     u"server with a key.\n"
     u"\n"
     u"Exit status of a client without a display, which ends by itself:\n"
     u"  0  the line is as asked (connected, or disconnected)\n"
     u"  1  the start failed (parameters, no server, port, key)\n"
     u"  2  refused, or the line failed\n"
     u"  3  another entry is already active\n"
     u"  4  no final answer within 75 seconds\n"
     u"\n"
     u"Settings: KESTRO_PORT, KESTRO_BIND, KESTRO_KEY_FILE, KESTRO_RAS and more; see\n"
     u"kestro(1).",
     u"Aufruf: kestro /server [/ADRESS-PR\u00c4FIX]\n"
     u"        kestro /SERVER-ADRESSE /connect:\"EINTRAG\"\n"
     u"        kestro /SERVER-ADRESSE /disconnect\n"
     u"        kestro /SERVER-ADRESSE /watch\n"
     u"        kestro /close\n"
     u"        kestro --new-key DATEI [KENNUNG]\n"
     u"        kestro --usage [--month JJJJ-MM | --days N] [--by entry|host|day] [--json]\n"
     u"        kestro --pair GER\u00c4T [HOST]\n"
     u"        kestro --help | --version\n"
     u"\n"
     u"Teilt die Verbindung eines Gateways: der Server w\u00e4hlt und trennt seine\n"
     u"Verbindungseintr\u00e4ge, wenn ein Client im Netz darum bittet; der Client zeigt\n"
     u"den Fortschritt. /watch bleibt ge\u00f6ffnet und zeigt laufend die Verbindung\n"
     u"des Servers. /close beendet den Server dieses Benutzers auf diesem Rechner.\n"
     u"SERVER-ADRESSE ist eine IPv4- oder IPv6-Adresse (fd00::1, [fd00::1]) oder ein\n"
     u"Hostname.\n"
     u"--new-key schreibt einen neuen Schl\u00fcssel f\u00fcr KESTRO_KEY_FILE (Modus 0600,\n"
     u"nie \u00fcber eine bestehende Datei).\n"
     u"--usage zeigt die vom Server protokollierten Verbindungen und die Limits.\n"
     u"--pair zeigt den Link (und seinen QR-Code), mit dem ein Ger\u00e4t die Webseite\n"
     u"eines Servers mit Schl\u00fcssel nutzen kann.\n"
     u"\n"
     u"Exit-Status eines Clients ohne Bildschirm, der sich selbst beendet:\n"
     u"  0  die Leitung ist wie gew\u00fcnscht (verbunden oder getrennt)\n"
     u"  1  der Start ist gescheitert (Parameter, kein Server, Port, Schl\u00fcssel)\n"
     u"  2  abgewiesen, oder die Verbindung ist fehlgeschlagen\n"
     u"  3  ein anderer Eintrag ist bereits aktiv\n"
     u"  4  keine abschlie\u00dfende Antwort innerhalb von 75 Sekunden\n"
     u"\n"
     u"Einstellungen: KESTRO_PORT, KESTRO_BIND, KESTRO_KEY_FILE, KESTRO_RAS und weitere;\n"
     u"siehe kestro(1)."},
    {&Catalogue::dialFailed, u"Dialing '%1' failed: %2",
     u"W\u00e4hlen von '%1' ist fehlgeschlagen: %2"},
    {&Catalogue::dialFailedRepeatedly, u"Dialing '%1' failed %2 more times: %3",
     u"W\u00e4hlen von '%1' ist noch %2-mal fehlgeschlagen: %3"},

    // Dial limits (KESTRO_DIAL_LIMIT).
    {&Catalogue::dialRefusedPrefix, u"Dial refused: ", u"W\u00e4hlen abgewiesen: "},
    {&Catalogue::tooManyDialsFromAddress, u"too many dials from %1; try again in %2",
     u"zu viele W\u00e4hlversuche von %1; erneut versuchen in %2"},
    {&Catalogue::tooManyDials, u"too many dials; try again in %1",
     u"zu viele W\u00e4hlversuche; erneut versuchen in %1"},
    {&Catalogue::entryBackingOff, u"'%1' failed (failures in a row: %2); try again in %3",
     u"'%1' ist fehlgeschlagen (Fehlschl\u00e4ge nacheinander: %2); erneut versuchen in %3"},
    {&Catalogue::waitSeconds, u"%1 s", u"%1 s"},
    {&Catalogue::waitMinutes, u"%1 min", u"%1 min"},
    {&Catalogue::badDialLimitSetting,
     u"KESTRO_DIAL_LIMIT=%1 is no dial limit; use off, PER_ADDRESS/TOTAL (per hour) or "
     u"PER_ADDRESS/TOTAL/WINDOW such as 20/60/1h, counts of 1 to 100000, PER_ADDRESS at "
     u"most TOTAL, a window of 1s to 7d.",
     u"KESTRO_DIAL_LIMIT=%1 ist keine W\u00e4hlgrenze; m\u00f6glich sind off, "
     u"PRO_ADRESSE/GESAMT (je Stunde) oder PRO_ADRESSE/GESAMT/ZEITRAUM wie 20/60/1h, "
     u"Anzahlen von 1 bis 100000, PRO_ADRESSE h\u00f6chstens GESAMT, ein Zeitraum von 1s "
     u"bis 7d."},

    // The connection backend (KESTRO_RAS).
    {&Catalogue::unknownBackendSetting,
     u"KESTRO_RAS=%1 names no connection backend; use auto, nm, pppd or sim.",
     u"KESTRO_RAS=%1 nennt keine Verbindungsart; m\u00f6glich sind auto, nm, pppd und sim."},
    {&Catalogue::noSystemBus, u"KESTRO_RAS=nm: the system bus at %1 cannot be reached (%2).",
     u"KESTRO_RAS=nm: der Systembus unter %1 ist nicht erreichbar (%2)."},
    {&Catalogue::noNetworkManager,
     u"KESTRO_RAS=nm: NetworkManager (org.freedesktop.NetworkManager) is not running on "
     u"the system bus at %1.",
     u"KESTRO_RAS=nm: NetworkManager (org.freedesktop.NetworkManager) l\u00e4uft nicht am "
     u"Systembus unter %1."},
    {&Catalogue::noPeersDirectory,
     u"KESTRO_RAS=pppd: the peers directory %1 cannot be read (KESTRO_PPP_PEERS).",
     u"KESTRO_RAS=pppd: das Verzeichnis der Gegenstellen %1 ist nicht lesbar "
     u"(KESTRO_PPP_PEERS)."},
    {&Catalogue::noPppdProgram,
     u"KESTRO_RAS=pppd: the program %1 cannot be run (KESTRO_PPPD); pppd needs root or "
     u"membership of the group dip.",
     u"KESTRO_RAS=pppd: das Programm %1 kann nicht gestartet werden (KESTRO_PPPD); pppd "
     u"braucht root oder die Mitgliedschaft in der Gruppe dip."},
    {&Catalogue::backendChosen, u"connection backend: %1 (KESTRO_RAS=auto)",
     u"Verbindungsart: %1 (KESTRO_RAS=auto)"},

    // Admission of senders.
    {&Catalogue::badAddressPrefix,
     u"The address prefix '%1' is not the beginning of an IP address, such as "
     u"192.0.2. or fd00:1:",
     u"Das Adresspr\u00e4fix '%1' ist nicht der Anfang einer IP-Adresse wie 192.0.2. "
     u"oder fd00:1:"},
    {&Catalogue::badAllowSetting,
     u"KESTRO_ALLOW='%1' is neither 'any' nor a comma-separated list of IPv4 and IPv6 "
     u"networks in CIDR form (ADDRESS/BITS).",
     u"KESTRO_ALLOW='%1' ist weder 'any' noch eine durch Kommas getrennte Liste von IPv4- "
     u"und IPv6-Netzen in CIDR-Form (ADRESSE/BITS)."},
    {&Catalogue::notAdmittedReport,
     u"%1 datagrams not admitted and dropped, the last from %2 on %3",
     u"%1 Datagramme nicht zugelassen und verworfen, das letzte von %2 an %3"},

    // Keys and the secure port.
    {&Catalogue::keyWritten,
     u"Key '%2' written to %1 (mode 0600). Copy it to every client as a file of that "
     u"user's own with mode 0600, and name it in KESTRO_KEY_FILE there and on the server.",
     u"Schl\u00fcssel '%2' in %1 geschrieben (Modus 0600). Kopieren Sie ihn auf jeden "
     u"Client als eigene Datei des Benutzers mit Modus 0600 und nennen Sie ihn dort und "
     u"auf dem Server in KESTRO_KEY_FILE."},
    {&Catalogue::keyNotWritten, u"No key written to %1: %2",
     u"Kein Schl\u00fcssel in %1 geschrieben: %2"},
    {&Catalogue::badKeyIdentity,
     u"'%1' is no key identity: 1 to 32 letters, digits, '.', '_' or '-'.",
     u"'%1' ist keine Schl\u00fcsselkennung: 1 bis 32 Buchstaben, Ziffern, '.', '_' "
     u"oder '-'."},
    {&Catalogue::keyFileUnreadable,
     u"The key file %1 (KESTRO_KEY_FILE) cannot be read: it must exist and be a regular "
     u"file, not a "
     u"link.",
     u"Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) kann nicht gelesen werden: sie muss "
     u"existieren und eine gew\u00f6hnliche Datei sein, keine Verkn\u00fcpfung."},
    {&Catalogue::keyFileNotOwned,
     u"The key file %1 (KESTRO_KEY_FILE) belongs to another user; it must be your own.",
     u"Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) geh\u00f6rt einem anderen Benutzer; "
     u"sie muss Ihre eigene sein."},
    {&Catalogue::keyFileOpenToOthers,
     u"The key file %1 (KESTRO_KEY_FILE) may be read or written by others; run chmod 600 "
     u"on it, and make a new key if others may have read it.",
     u"Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) darf von anderen gelesen oder "
     u"geschrieben werden; f\u00fchren Sie chmod 600 darauf aus und erzeugen Sie einen "
     u"neuen Schl\u00fcssel, wenn andere ihn gelesen haben k\u00f6nnten."},
    {&Catalogue::keyFileMalformed,
     u"The key file %1 (KESTRO_KEY_FILE) is not a key file: one line IDENTITY and 64 "
     u"hexadecimal digits (kestro --new-key FILE makes one).",
     u"Die Schl\u00fcsseldatei %1 (KESTRO_KEY_FILE) ist keine: eine Zeile KENNUNG und 64 "
     u"Hexadezimalziffern (kestro --new-key DATEI erzeugt eine)."},
    {&Catalogue::tooManyKeyFiles,
     u"KESTRO_KEY_FILE='%1' names more than two key files (NEW:OLD while a key changes).",
     u"KESTRO_KEY_FILE='%1' nennt mehr als zwei Schl\u00fcsseldateien (NEU:ALT w\u00e4hrend "
     u"eines Schl\u00fcsselwechsels)."},
    {&Catalogue::keyRequired, u"Key required", u"Key ben\u00f6tigt"},
    {&Catalogue::noSecureSession,
     u"No secure session with %1 (port %2): %3. Is the key the server's?",
     u"Keine sichere Sitzung mit %1 (Port %2): %3. Ist der Schl\u00fcssel der des Servers?"},
    {&Catalogue::noKeyedServer,
     u"%1 did not answer on the secure port %2 (KESTRO_SECURE_PORT): no keyed server "
     u"there.",
     u"%1 hat am sicheren Port %2 (KESTRO_SECURE_PORT) nicht geantwortet: dort ist kein "
     u"Server mit Schl\u00fcssel."},
    {&Catalogue::secureHandshakeUnfinished,
     u"%1 did not complete the secure handshake on port %2 (KESTRO_SECURE_PORT): it may be "
     u"busy with other handshakes; try again. If it never completes, the key's secret is not "
     u"the server's.",
     u"%1 hat den sicheren Handshake an Port %2 (KESTRO_SECURE_PORT) nicht abgeschlossen: "
     u"vielleicht ist er mit anderen Handshakes besch\u00e4ftigt; bitte erneut versuchen. "
     u"Schl\u00e4gt es immer fehl, ist das Geheimnis des Schl\u00fcssels nicht das des Servers."},
    {&Catalogue::secureRejectedReport,
     u"%1 secure handshakes failed and %2 records rejected, the last from %3: %4",
     u"%1 sichere Handshakes fehlgeschlagen und %2 Records verworfen, zuletzt von %3: %4"},

    // Watch mode.
    {&Catalogue::watchUnsupportedSuffix, u" does not support watching",
     u" unterst\u00fctzt keine Beobachtung"},
    {&Catalogue::noUplink, u"No connection", u"Keine Verbindung"},
    {&Catalogue::uplinkBeingDialed, u"'%1' is being dialed (state %2)",
     u"'%1' wird aufgebaut (Zustand %2)"},
    {&Catalogue::uplinkIsConnected, u"'%1' is connected", u"'%1' ist verbunden"},
    {&Catalogue::uplinkIsDisconnected, u"'%1' is disconnected", u"'%1' ist getrennt"},
    {&Catalogue::uplinkNoLongerConnected, u"'%1' is no longer connected",
     u"'%1' ist nicht mehr verbunden"},
    {&Catalogue::menuConnect, u"Connect '%1'", u"'%1' verbinden"},
    {&Catalogue::menuDisconnect, u"Disconnect", u"Trennen"},
    {&Catalogue::menuQuit, u"Quit", u"Beenden"},
    {&Catalogue::watchMenuButton, u"Connection", u"Verbindung"},

    // The usage record and kestro --usage.
    {&Catalogue::usageRecordUnusable,
     u"The usage record %1 cannot be used: %2. The server goes on without recording.",
     u"Das Nutzungsprotokoll %1 ist nicht verwendbar: %2. Der Server arbeitet ohne "
     u"Protokoll weiter."},
    {&Catalogue::usageCommandHelp,
     u"Usage: kestro --usage [--month YYYY-MM | --days N] [--by entry|host|day] [--json]\n"
     u"       (--days: the last N days up to today, 1 to 3660; default: this month)",
     u"Aufruf: kestro --usage [--month JJJJ-MM | --days N] [--by entry|host|day] [--json]\n"
     u"        (--days: die letzten N Tage bis heute, 1 bis 3660; sonst: dieser Monat)"},
    {&Catalogue::usageRecordOff, u"The usage record is off (KESTRO_USAGE_DB=none).",
     u"Das Nutzungsprotokoll ist abgeschaltet (KESTRO_USAGE_DB=none)."},
    {&Catalogue::noUsageRecord,
     u"There is no usage record at %1 (a server writes it; KESTRO_USAGE_DB names another "
     u"file).",
     u"Es gibt kein Nutzungsprotokoll unter %1 (ein Server schreibt es; KESTRO_USAGE_DB "
     u"nennt eine andere Datei)."},
    {&Catalogue::usageRecordUnreadable, u"The usage record %1 cannot be read: %2.",
     u"Das Nutzungsprotokoll %1 kann nicht gelesen werden: %2."},
    {&Catalogue::usageRowsUnreadable,
     u"The usage record %1 has unreadable sessions, left out of every sum: %2 (with a negative "
     u"byte count).",
     u"Das Nutzungsprotokoll %1 hat unlesbare Sitzungen, die in keiner Summe enthalten sind: "
     u"%2 (mit negativer Bytezahl)."},
    {&Catalogue::usagePeriodTitle, u"Usage from %1 to %2", u"Nutzung vom %1 bis %2"},
    {&Catalogue::columnEntry, u"Entry", u"Eintrag"},
    {&Catalogue::columnHost, u"Host", u"Rechner"},
    {&Catalogue::columnDay, u"Day", u"Tag"},
    {&Catalogue::columnSessions, u"Sessions", u"Sitzungen"},
    {&Catalogue::columnOnline, u"Online", u"Online"},
    {&Catalogue::columnSent, u"Sent", u"Gesendet"},
    {&Catalogue::columnReceived, u"Received", u"Empfangen"},
    {&Catalogue::totalRow, u"Total", u"Summe"},
    {&Catalogue::outsideKestro, u"outside Kestro", u"au\u00dferhalb von Kestro"},
    {&Catalogue::limitUse, u"Limit of %1: %2 of %3 used (%4 %) in the month from %5",
     u"Limit von %1: %2 von %3 verbraucht (%4 %) im Monat ab %5"},

    // Idle hang-up and the watch mode's display of usage.
    {&Catalogue::badIdleMinutesSetting,
     u"KESTRO_IDLE_MINUTES=%1 is no idle time; use whole minutes from 0 (off) to 10080 "
     u"(one week).",
     u"KESTRO_IDLE_MINUTES=%1 ist keine Leerlaufzeit; m\u00f6glich sind ganze Minuten von 0 "
     u"(aus) bis 10080 (eine Woche)."},
    {&Catalogue::timeOnline, u"Online %1", u"Online %1"},
    {&Catalogue::bytesThisSession, u"%1 this session", u"%1 in dieser Sitzung"},
    {&Catalogue::bytesThisMonth, u"%1 this month", u"%1 in diesem Monat"},
    {&Catalogue::bytesThisMonthOfLimit, u"%1 of %2 this month", u"%1 von %2 in diesem Monat"},
    {&Catalogue::quotaReachedNotice, u"'%2' has used %1 % of its monthly volume",
     u"'%2' hat %1 % des Monatsvolumens verbraucht"},
    {&Catalogue::idleHangUpNotice, u"Hanging up in %1 s: idle for %2 minutes",
     u"Auflegen in %1 s: seit %2 Minuten unbenutzt"},

    // Monthly volume limits.
    {&Catalogue::badLimitsSetting,
     u"KESTRO_LIMITS=%1 is no list of volume limits; use ENTRY=AMOUNT with a unit (B, KiB, "
     u"MiB, GiB, TiB, kB, MB, GB, TB), separated by commas, optionally followed by "
     u";start=DAY (1 to 28), such as Office=10 GiB;start=15.",
     u"KESTRO_LIMITS=%1 ist keine Liste von Volumengrenzen; m\u00f6glich ist EINTRAG=MENGE "
     u"mit Einheit (B, KiB, MiB, GiB, TiB, kB, MB, GB, TB), durch Kommas getrennt, "
     u"wahlweise gefolgt von ;start=TAG (1 bis 28), wie Office=10 GiB;start=15."},
    {&Catalogue::badLimitActionSetting,
     u"KESTRO_LIMIT_ACTION=%1 is no limit action; use block or warn.",
     u"KESTRO_LIMIT_ACTION=%1 ist keine Grenzaktion; m\u00f6glich sind block und warn."},
    {&Catalogue::limitUsedUp, u"'%1' has used its monthly volume (%2 of %3) until %4",
     u"'%1' hat sein Monatsvolumen bis %4 verbraucht (%2 von %3)"},
    {&Catalogue::limitReached, u"'%1' has used %2 % of its monthly volume (%3 of %4)",
     u"'%1' hat %2 % seines Monatsvolumens verbraucht (%3 von %4)"},
    {&Catalogue::usageRecordNotWritten,
     u"The usage record cannot be written (%1); the server goes on serving.",
     u"Die Nutzungsaufzeichnung kann nicht geschrieben werden (%1); der Server arbeitet "
     u"weiter."},
    {&Catalogue::limitEntryUnlisted,
     u"KESTRO_LIMITS has a limit for '%1', but there is no phonebook entry or profile of that "
     u"name; the limit applies only once one appears.",
     u"KESTRO_LIMITS enth\u00e4lt eine Grenze f\u00fcr '%1', aber es gibt keinen "
     u"Telefonbucheintrag und kein Profil dieses Namens; die Grenze gilt erst, wenn einer "
     u"erscheint."},
    {&Catalogue::limitEntryUnlistedButCase,
     u"KESTRO_LIMITS has a limit for '%1', but there is no phonebook entry or profile of that "
     u"name, only '%2' (names tell upper and lower case apart); the limit applies only once "
     u"one named '%1' appears.",
     u"KESTRO_LIMITS enth\u00e4lt eine Grenze f\u00fcr '%1', aber es gibt keinen "
     u"Telefonbucheintrag und kein Profil dieses Namens, nur '%2' (Namen unterscheiden "
     u"Gro\u00df- und Kleinschreibung); die Grenze gilt erst, wenn einer namens '%1' "
     u"erscheint."},
    {&Catalogue::webBadRequest, u"The request is not understood.",
     u"Die Anfrage ist unverst\u00e4ndlich."},
    {&Catalogue::webNotPaired,
     u"This device is not paired with the gateway: run kestro --pair NAME on the gateway and "
     u"open the link it shows.",
     u"Dieses Ger\u00e4t ist nicht mit dem Gateway gekoppelt: kestro --pair NAME auf dem "
     u"Gateway ausf\u00fchren und den angezeigten Link \u00f6ffnen."},
    {&Catalogue::webTooManyFailures, u"Too many wrong tokens from this address; try again in %1.",
     u"Zu viele falsche Token von dieser Adresse; erneut versuchen in %1."},
    {&Catalogue::webTooManyStreams, u"Too many pages are open; try again later.",
     u"Zu viele Seiten sind ge\u00f6ffnet; sp\u00e4ter erneut versuchen."},
    {&Catalogue::webNoUsageRecord, u"The gateway keeps no usage record.",
     u"Das Gateway zeichnet keine Nutzung auf."},
    {&Catalogue::webStateOpeningPort, u"Opening the port...", u"Port wird ge\u00f6ffnet..."},
    {&Catalogue::webStatePortOpened, u"Port opened", u"Port ge\u00f6ffnet"},
    {&Catalogue::webStateDeviceConnected, u"Device connected", u"Ger\u00e4t verbunden"},
    {&Catalogue::webStateAuthenticated, u"Authenticated", u"Angemeldet"},
    {&Catalogue::webStateConnected, u"Connected", u"Verbunden"},
    {&Catalogue::webStateDialing, u"Dialing (state %1)...", u"W\u00e4hlen (Zustand %1)..."},
    {&Catalogue::badWebSetting,
     u"KESTRO_WEB=%1 is no web address; use off, a port such as 8080, or ADDRESS:PORT such as "
     u"127.0.0.1:8080 or [::1]:8080.",
     u"KESTRO_WEB=%1 ist keine Web-Adresse; m\u00f6glich sind off, ein Port wie 8080 oder "
     u"ADRESSE:PORT wie 127.0.0.1:8080 oder [::1]:8080."},
    {&Catalogue::badWebHostsSetting,
     u"KESTRO_WEB_HOSTS=%1 is no list of host names; use names such as gateway,router.lan "
     u"separated by commas.",
     u"KESTRO_WEB_HOSTS=%1 ist keine Liste von Rechnernamen; m\u00f6glich sind Namen wie "
     u"gateway,router.lan, durch Kommas getrennt."},
    {&Catalogue::webCertificateUnusable, u"%1: the file %2 cannot be used: %3",
     u"%1: Die Datei %2 ist nicht verwendbar: %3"},
    {&Catalogue::pairBadName,
     u"'%1' is no device name; use 1 to 64 letters, digits, '.', '_' or '-'.",
     u"'%1' ist kein Ger\u00e4tename; m\u00f6glich sind 1 bis 64 Buchstaben, Ziffern, '.', "
     u"'_' oder '-'."},
    {&Catalogue::pairNeedsKey,
     u"Pairing needs a key: set KESTRO_KEY_FILE as the server has it. Without a key the web "
     u"page asks for nothing.",
     u"Koppeln braucht einen Schl\u00fcssel: KESTRO_KEY_FILE wie beim Server setzen. Ohne "
     u"Schl\u00fcssel verlangt die Webseite nichts."},
    {&Catalogue::pairNeedsWeb, u"Pairing needs the web front: set KESTRO_WEB as the server has it.",
     u"Koppeln braucht die Webseite: KESTRO_WEB wie beim Server setzen."},
    {&Catalogue::pairLink, u"Open this link on the device '%1' (or point its camera at the code):",
     u"Diesen Link auf dem Ger\u00e4t '%1' \u00f6ffnen (oder seine Kamera auf den Code "
     u"richten):"},
    {&Catalogue::badPortSetting, u"%1=%2 is no port number; use a whole number from 1 to 65535.",
     u"%1=%2 ist keine Portnummer; m\u00f6glich sind ganze Zahlen von 1 bis 65535."},
    {&Catalogue::badAddressSetting,
     u"%1=%2 is no list of IP addresses; use addresses of this computer separated by commas, "
     u"such as 127.0.0.2 or ::1, each once and at most 16, or leave it unset for every local "
     u"address.",
     u"%1=%2 ist keine Liste von IP-Adressen; m\u00f6glich sind Adressen dieses Rechners, "
     u"durch Kommas getrennt, wie 127.0.0.2 oder ::1, jede einmal und h\u00f6chstens 16, ohne "
     u"Wert gelten alle lokalen Adressen."},
    {&Catalogue::badPathSetting,
     u"%1=%2 is no usable path; a path has at most 4095 bytes and no control characters.",
     u"%1=%2 ist kein brauchbarer Pfad; ein Pfad hat h\u00f6chstens 4095 Bytes und keine "
     u"Steuerzeichen."},
    {&Catalogue::badConnectionTypesSetting,
     u"%1=%2 is no list of connection types; use NetworkManager connection types separated by "
     u"commas, such as pppoe,gsm,vpn.",
     u"%1=%2 ist keine Liste von Verbindungstypen; m\u00f6glich sind durch Kommas getrennte "
     u"Verbindungstypen von NetworkManager wie pppoe,gsm,vpn."},

    // Files and folders of private state that are not trusted.
    {&Catalogue::pathMissing, u"%1 does not exist", u"%1 existiert nicht"},
    {&Catalogue::pathUnreachable, u"%1 cannot be examined", u"%1 kann nicht gepr\u00fcft werden"},
    {&Catalogue::pathIsLink, u"%1 is a symbolic link", u"%1 ist eine symbolische Verkn\u00fcpfung"},
    {&Catalogue::pathIsNoFile, u"%1 is no regular file", u"%1 ist keine gew\u00f6hnliche Datei"},
    {&Catalogue::pathIsNoFolder, u"%1 is no folder", u"%1 ist kein Ordner"},
    {&Catalogue::pathNotOwned, u"%1 belongs to another user",
     u"%1 geh\u00f6rt einem anderen Benutzer"},
    {&Catalogue::pathOpenToOthers, u"%1 is open to group or others (mode %2)",
     u"%1 ist f\u00fcr Gruppe oder andere offen (Modus %2)"},
    {&Catalogue::runtimeFolderUnusable,
     u"The runtime folder %1 cannot be used: %2. Set XDG_RUNTIME_DIR to a folder of your own, "
     u"or remove %1 if another user made it.",
     u"Der Laufzeitordner %1 ist nicht verwendbar: %2. Setzen Sie XDG_RUNTIME_DIR auf einen "
     u"eigenen Ordner, oder entfernen Sie %1, wenn ein anderer Benutzer ihn angelegt hat."},
};

// Stands for any member in the braces of an aggregate; never called, only its type is used.
struct AnyMember {
    // The conversion has to stay implicit: braces copy-initialize the members of an aggregate, and
    // that ignores explicit conversions, so with `explicit` the very first probe in memberCount()
    // would fail. It needs no body because it is named only inside a requires expression, which is
    // checked but not run.
    template <typename Member>
    operator Member() const;
};

// The members of an aggregate: the most initializers its braces take.
template <typename Aggregate, typename... Members>
constexpr std::size_t memberCount() {
    // Tries one initializer more than the pack already holds. Because the braces depend on
    // template parameters, a list that is too long makes the requires expression false rather than
    // breaking the build, and the size of the pack, the last length that fitted, is the answer.
    // For a struct of two QStrings and a QChar, the lists of one, two and three fit, four does
    // not, and the result is 3. Every member costs one nested instantiation, so the depth grows
    // with the aggregate.
    if constexpr (requires { Aggregate{Members{}..., AnyMember{}}; })
        return memberCount<Aggregate, Members..., AnyMember>();
    else
        return sizeof...(Members);
}

// Compares the rows pairwise and stops at the first two that name the same field. The work grows
// with the square of the table, but it is done by the compiler for the static_assert below and
// costs nothing at run time. Without this check a doubled row could hide a missing one: the row
// count would still be right, while one field stayed empty and another took the text of whichever
// row came last.
constexpr bool eachFieldHasOneRowAtMost() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        // Starting behind i keeps a row from being compared with itself, which would always match,
        // and visits each pair once. Three rows give the pairs 0-1, 0-2 and 1-2; for the last i
        // the inner loop has nothing to do.
        for (std::size_t j = i + 1; j < std::size(kRows); ++j) {
            // Pointers to members are equal when they name the same member, so only the field
            // counts here. Two rows with the same wording are allowed, as are rows whose English
            // and German texts are alike, such as waitSeconds.
            if (kRows[i].text == kRows[j].text)
                return false;
        }
    }
    return true;
}

// With no field twice, as many rows as texts means every text has its row. The one member
// that is no text is the decimal point.
static_assert(eachFieldHasOneRowAtMost(), "a field of Catalogue has two rows");
// The 1 stands for decimalPoint, which loadMessages() sets by hand. With two texts and the decimal
// point, memberCount() gives 3 and two rows satisfy 3 == 2 + 1; adding a third text without its
// row makes it 4 == 2 + 1 and the build stops. A further member that is not a text would need a
// larger number here and its own assignment in loadMessages(). The count relies on Catalogue
// staying an aggregate, since it is found by trying longer and longer brace lists.
static_assert(memberCount<Catalogue>() == std::size(kRows) + 1,
              "every QString of Catalogue needs one row in kRows");

}  // namespace

// Gives other code read access to the table, which has internal linkage and cannot be named
// outside. The rows come in table order with both languages, unlike a Catalogue, which holds only
// one.
std::span<const CatalogueRow> catalogueRows() {
    // The span only points at the array and copies nothing. The array has static storage duration,
    // so the span stays valid as long as the program runs and the caller has nothing to release.
    return kRows;
}

// Chooses between the two columns of the table: false for the listed ids, which get German, and
// true for every other value. The result has the same sense as the parameter of loadMessages(), so
// it can be passed there without negation.
bool isEnglishLanguage(quint16 languageId) {
    // The whole id is compared, not only its language part. In these ids the low ten bits hold the
    // language and the bits above them the region: 1031 is 1024 + 7, 2055 is 2048 + 7 and 3079 is
    // 3072 + 7, three regions of the same language 7. 1070 is 1024 + 46, a different language that
    // is given the German texts too, so a test for language 7 alone would not yield the same set.
    switch (languageId) {
        case 1031:  // German (Germany)
        case 1070:  // Upper Sorbian (Germany)
        case 2055:  // German (Switzerland)
        case 3079:  // German (Austria)
            return false;
        // English is the fallback, so an id that is not listed, 0 included, still gets a complete
        // set of texts. A further id that should read German needs its own case above; a further
        // language would need more than that, as the result has only two values and the table two
        // text columns.
        default:
            return true;
    }
}

// Builds a complete Catalogue in one language by walking the table once. Each call returns an
// independent object with its own copies of the texts, so Catalogues of both languages can exist
// side by side, and changing one leaves the table and the others as they were. Placeholders such
// as %1 are still in the texts and are filled in where a message is used.
Catalogue loadMessages(bool isEnglish) {
    Catalogue c;
    // The order of the rows has no effect on the result, because the checks above make sure that
    // no two rows write the same field. They also guarantee that no text field is left out, so
    // nothing has to be tested for emptiness after the loop.
    for (const CatalogueRow& row : kRows) {
        // The language is chosen for each row from the same flag, so a Catalogue never mixes the
        // two. The view refers to the characters in the table and copies none.
        const std::u16string_view text = isEnglish ? row.english : row.german;
        // The member pointer in the row selects the field of c to write, which is why a new
        // message needs a field and a row but no change here. fromUtf16() copies the characters,
        // and it gets the length explicitly because a string view does not promise a terminating
        // zero; the cast turns the unsigned size into the signed type that Qt expects. Spaces at
        // either end are kept, and texts made for joining depend on them: " failed" has to follow
        // a name directly, and "Connecting with " ends in the gap before one.
        c.*row.text = QString::fromUtf16(text.data(), qsizetype(text.size()));
    }
    // Set apart from the loop because it is a single character and not a text, so no row can point
    // to it; this is the member behind the + 1 in the check above. formatByteSize() takes such a
    // character: 1536 bytes come to (15360 + 512) / 1024 = 15 tenths, written as "1.5 KiB" with
    // the English point and as "1,5 KiB" with the German comma.
    c.decimalPoint = isEnglish ? u'.' : u',';
    return c;
}

// Words the result of a path check in the language of msg, with shownPath as the name the reader
// sees. The path is only inserted into the text; nothing is looked up on disk, so the answer
// depends on the verdict alone. The kind matters only for WrongKind and the mode only for
// OpenToOthers. The phrases have no full stop, so the result can also stand inside a longer
// sentence.
QString pathFlawText(const Catalogue& msg, const QString& shownPath, PathKind kind,
                     const PathVerdict& verdict) {
    // There is no default label on purpose of the check it allows: compilers that warn about
    // unhandled enumerators can then point here when PathFlaw gains a value. Until it has a case,
    // such a value would end at the empty string below.
    switch (verdict.flaw) {
        case PathFlaw::Missing:
            return msg.pathMissing.arg(shownPath);
        case PathFlaw::Unreachable:
            return msg.pathUnreachable.arg(shownPath);
        case PathFlaw::Link:
            return msg.pathIsLink.arg(shownPath);
        // The message names what was expected, not what was found: kind is the sort of path the
        // caller wanted. A wanted folder gives "is no folder", and any other kind gives "is no
        // regular file".
        case PathFlaw::WrongKind:
            // The parentheses make arg() apply to whichever text was chosen. Without them it would
            // bind to pathIsNoFile alone, and the folder message would come out with a bare %1.
            return (kind == PathKind::Folder ? msg.pathIsNoFolder : msg.pathIsNoFile)
                .arg(shownPath);
        case PathFlaw::NotOwned:
            return msg.pathNotOwned.arg(shownPath);
        case PathFlaw::OpenToOthers:
            // Both values go into one arg() call, which replaces %1 and %2 in a single pass; with
            // two chained calls, a path that itself contains "%2" would have the mode written into
            // it. That form takes strings, so the mode is formatted first: base 8, at least four
            // places, filled with zeros. A mode of 488 is 750 in octal and appears as "0750", the
            // way chmod users write it; a value with four octal digits, such as 1777, is shown in
            // full.
            return msg.pathOpenToOthers.arg(
                shownPath, QStringLiteral("%1").arg(verdict.mode, 4, 8, QLatin1Char('0')));
        // No flaw is not an error here: it leaves the switch and yields the empty string, so a
        // caller can pass on any verdict without testing it first.
        case PathFlaw::None:
            break;
    }
    // A null QString, for which isEmpty() is true. None of the flaws handled above can produce it,
    // since their texts contain words besides the path, so an empty result does not get mixed up
    // with a flaw whose path is empty.
    return {};
}

}  // namespace kestro

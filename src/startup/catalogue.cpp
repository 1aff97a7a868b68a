/*
 * Picks the language of the program's short status and error texts and fills a Catalogue with
 * them. The startup code passes the system's default language id to isEnglishLanguage and hands
 * the answer to loadMessages. Nothing is cached or shared: each call builds a fresh Catalogue, so
 * callers may load their own copies in any order.
 */
#include "startup/catalogue.h"

namespace kestro {

// Compares whole ids, not the primary language in the low ten bits: 1031, 2055 and 3079 all have 7
// there, but 1070 has 46, so a mask for 7 would miss it. An id not listed, 0 included, selects
// English.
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

// Both branches assign the same fields; one set in a single branch would keep its default in the
// other language. Fields assigned in neither, such as helpText, keep Catalogue's own initial value
// whatever the language.
Catalogue loadMessages(bool isEnglish) {
    Catalogue c;
    if (isEnglish) {
        c.msgTooManyParams = QStringLiteral("To much parameters");
        c.msgMissingParam = QStringLiteral("Missing Parameter");
        // The space at the end is part of the text, as is the leading one in texts such as
        // msgFailed; trimming it would join words.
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
    } else {
        c.msgTooManyParams = QStringLiteral("Zu viele Parameter");
        c.msgMissingParam = QStringLiteral("Parameter fehlt");
        c.msgConnectingWith = QStringLiteral("Verbinden mit ");
        c.msgMakingConnection = QStringLiteral("Verbindung wird aufgebaut...");
        // The escapes stand for the letter u with umlaut and keep this literal independent of the
        // source file's encoding.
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
    }
    return c;
}

}  // namespace kestro

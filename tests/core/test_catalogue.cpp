/*
 * Checks the table of bilingual messages, the Catalogue objects loaded from it, and the finder of
 * argument placeholders. The first two slots walk the table itself, so a new row is covered
 * without a change here. The wire texts are spelled out a second time on purpose, so that an edit
 * to the table shows up as a failure. The row check finds placeholders with its own regular
 * expression, so an error in placeholdersOf can't hide a mismatch between the languages.
 */
#include "core/catalogue.h"
#include "fakes/test_main.h"

#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace kestro;

// A pointer to member picks the field a row is about, so one slot can check many fields. As a
// table column it has to be known to Qt's meta-type system.
Q_DECLARE_METATYPE(QString Catalogue::*)

namespace {

// The placeholders QString::arg fills in, found independently of placeholdersOf.
QSet<int> placeholdersIn(const QString& text) {
    // One or two digits is as far as QString::arg reads, from %1 to %99. %0 matches the pattern
    // too, and the test for a number above 0 drops it.
    static const QRegularExpression marker(QStringLiteral("%([0-9]{1,2})"));
    QSet<int> found;
    for (const QRegularExpressionMatch& m : marker.globalMatch(text)) {
        const int number = m.captured(1).toInt();
        if (number > 0)
            found.insert(number);
    }
    return found;
}

// The length is passed on because a string_view need not end in a NUL.
QString asQString(std::u16string_view text) {
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

}  // namespace

class CatalogueTest : public QObject {
    Q_OBJECT
  private slots:
    void everyRowHasBothFormsWithTheSamePlaceholders();
    void loadingFillsEachFieldFromItsRow();
    void wireTextsStayAsClientsKnowThem_data();
    void wireTextsStayAsClientsKnowThem();
    void placeholdersAreTheArgumentsOfArg_data();
    void placeholdersAreTheArgumentsOfArg();
};

void CatalogueTest::everyRowHasBothFormsWithTheSamePlaceholders() {
    QSet<QString Catalogue::*> fields;
    for (const CatalogueRow& row : catalogueRows()) {
        const QString english = asQString(row.english);
        const QString german = asQString(row.german);
        QVERIFY2(!english.isEmpty() && !german.isEmpty(), qPrintable(english + u'|' + german));
        // Sets are compared, so word order is free: "'%2' has used %1" agrees with a text that
        // names %1 first. A number found in one language alone fails, since the same arguments
        // fill both texts.
        QVERIFY2(placeholdersIn(english) == placeholdersIn(german),
                 qPrintable(english + u'|' + german));
        // A field may belong to one row only; two rows would compete for the same text.
        QVERIFY2(!fields.contains(row.text), qPrintable(english));
        fields.insert(row.text);
    }
}

void CatalogueTest::loadingFillsEachFieldFromItsRow() {
    const Catalogue english = loadMessages(true);
    const Catalogue german = loadMessages(false);
    for (const CatalogueRow& row : catalogueRows()) {
        // The dot binds tighter than .*, so row.text is read first and then picks the field of the
        // catalogue.
        QCOMPARE(english.*row.text, asQString(row.english));
        QCOMPARE(german.*row.text, asQString(row.german));
    }
    // The decimal point is a QChar, so no row, which points to a QString, can carry it. It is
    // checked on its own.
    QCOMPARE(english.decimalPoint, QChar(u'.'));
    QCOMPARE(german.decimalPoint, QChar(u','));
}

// Clients recognise the server's answers by these texts in either language, so they are part
// of the wire: a text fixed here must stay byte for byte, misspellings included.
void CatalogueTest::wireTextsStayAsClientsKnowThem_data() {
    QTest::addColumn<QString Catalogue::*>("field");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("german");
    // The parameter types give each cell its column's type. Leading and trailing blanks in the
    // texts count, as in "Connecting with " and " failed".
    const auto row = [](const char* name, QString Catalogue::*field, const char16_t* english,
                        const char16_t* german) {
        QTest::newRow(name) << field << QString::fromUtf16(english) << QString::fromUtf16(german);
    };
    row("too many", &Catalogue::tooManyParameters, u"To much parameters", u"Zu viele Parameter");
    row("missing", &Catalogue::missingParameter, u"Missing Parameter", u"Parameter fehlt");
    row("connecting", &Catalogue::connectingWith, u"Connecting with ", u"Verbinden mit ");
    row("making", &Catalogue::makingConnection, u"Making connection...",
        u"Verbindung wird aufgebaut...");
    row("password", &Catalogue::checkingPassword, u"Checking Password...",
        u"Passwort wird \u00fcberpr\u00fcft...");
    row("failed", &Catalogue::failedSuffix, u" failed", u" fehlgeschlagen");
    row("connected", &Catalogue::connected, u"Connectected!", u"Verbindung ist bereit");
    row("disconnecting", &Catalogue::disconnecting, u"Disconnecting", u"Trennen...");
    row("disconnected", &Catalogue::disconnected, u"Disconnected", u"Verbindung wurde getrennt");
    row("connection failed", &Catalogue::connectionFailed, u"Connection failed",
        u"Verbindung ist fehlgeschlagen");
    row("not ready", &Catalogue::notReadySuffix, u" is not ready", u" ist nicht bereit");
    row("no active", &Catalogue::noActiveConnection, u"No active connection found",
        u"Keine Verbindung aktiv!");
    row("denied", &Catalogue::disconnectDenied, u"Disconnect denied", u"Beenden wurde abgewiesen!");
    row("already active", &Catalogue::alreadyActiveSuffix, u" already active", u" bereits aktiv");
    row("logon", &Catalogue::loggingOnToNetwork, u"Logon Network", u"Am Netzwerk anmelden...");
    row("authentication", &Catalogue::authenticating, u"Authentification...",
        u"Authentifikation...");
    row("canceled", &Catalogue::canceled, u" canceled", u" abgebrochen");
    row("no such", &Catalogue::noSuchConnection, u"No such connection found",
        u"Verbindung existiert nicht");
    row("dial refused", &Catalogue::dialRefusedPrefix, u"Dial refused: ",
        u"W\u00e4hlen abgewiesen: ");
    row("key required", &Catalogue::keyRequired, u"Key required", u"Key ben\u00f6tigt");
}

void CatalogueTest::wireTextsStayAsClientsKnowThem() {
    QFETCH(QString Catalogue::*, field);
    QFETCH(QString, english);
    QFETCH(QString, german);
    QCOMPARE(loadMessages(true).*field, english);
    QCOMPARE(loadMessages(false).*field, german);
}

void CatalogueTest::placeholdersAreTheArgumentsOfArg_data() {
    QTest::addColumn<QString>("text");
    // Bit n stands for argument %n: "%1 s" gives 2, and "%12 and %3" gives 4096 + 8. Bit 0 stays
    // clear, as the "%0" row shows, because arguments count from 1.
    QTest::addColumn<quint64>("bits");
    QTest::newRow("none") << "Disconnected" << quint64{0};
    QTest::newRow("one") << "%1 s" << quint64{0b10};
    QTest::newRow("percent sign after a number") << "(%4 %)" << (quint64{1} << 4);
    QTest::newRow("out of order") << "'%2' has used %1 %" << quint64{0b110};
    QTest::newRow("two digits") << "%12 and %3" << ((quint64{1} << 12) | (quint64{1} << 3));
    QTest::newRow("percent at the end") << "100 %" << quint64{0};
    QTest::newRow("no marker %0") << "%0" << quint64{0};
}

void CatalogueTest::placeholdersAreTheArgumentsOfArg() {
    QFETCH(QString, text);
    QFETCH(quint64, bits);
    // utf16() returns ushort pointers, hence the cast to char16_t. The view borrows the buffer of
    // text, which lives until the call is over.
    QCOMPARE(quint64{placeholdersOf(std::u16string_view(
                 reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size())))},
             bits);
}

KESTRO_TEST_MAIN(CatalogueTest)
#include "test_catalogue.moc"

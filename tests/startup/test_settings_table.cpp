// The settings table: every KESTRO_* setting's default, its reader and its message for a bad
// value; that nothing else in src/ reads such a setting; and that the README, the manual page
// and the service's settings file show the table's settings with the table's defaults.
#include "backends/nm_backend.h"
#include "backends/pppd_backend.h"
#include "fakes/test_main.h"
#include "platform/address_text.h"
#include "startup/settings_table.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace kestro;

namespace {

using Environment = QHash<QString, QString>;

// Reads the settings from a made-up environment instead of the process's own, so that cases do not
// influence each other. A name that is not in the hash gives an empty string. readers is a set of
// bits naming the kinds of run whose settings are read and checked. The lambda refers to
// environment, which callers may pass as a temporary; it lives until the call returns.
SettingsReading readFrom(const Environment& environment, unsigned readers, bool english = true) {
    return readSettings(
        [&environment](QLatin1StringView name) { return environment.value(QString(name)); },
        readers, loadMessages(english));
}

// With the bits of all four kinds of run set, a case need not know which run reads its setting.
constexpr unsigned kEveryReader = kServerReads | kClientReads | kOtherReads | kUsageReportReads;

// The value a row's reader gave, as text, so that one table of cases covers every setting.
QString valueOf(const Settings& s, const QString& name) {
    const auto allow = [&s] {
        switch (s.allow.kind) {
            case AllowPolicy::Kind::AttachedNetworks:
                return QStringLiteral("attached");
            case AllowPolicy::Kind::Anyone:
                return QStringLiteral("any");
            case AllowPolicy::Kind::Listed:
                break;
        }
        return QStringLiteral("%1 networks").arg(s.allow.networks.size());
    };
    // Maps each name to a function, of which only the one asked for runs. The functions refer to s
    // and must not outlive this call. A new setting needs an entry here; without one the text "(no
    // field for ...)" comes back, which a readsValues case for that setting reports as a mismatch.
    const QHash<QString, std::function<QString()>> fields{
        {"KESTRO_PORT", [&s] { return QString::number(s.port); }},
        {"KESTRO_BIND",
         [&s] {
             // The bar between the items does not occur in an address, so the joined text shows
             // where each one ends. It shows addresses as addressText writes them, not as they
             // were typed: [FD00:0::1] comes out as fd00::1.
             QStringList texts;
             for (const QHostAddress& address : s.bindAddresses)
                 texts << addressText(address);
             return texts.join(QLatin1Char('|'));
         }},
        {"KESTRO_KEY_FILE", [&s] { return s.keyFiles.join(QLatin1Char('|')); }},
        {"KESTRO_SECURE_PORT", [&s] { return QString::number(s.securePort); }},
        {"KESTRO_ALLOW", allow},
        {"KESTRO_RAS", [&s] { return s.backend; }},
        {"KESTRO_PPP_PEERS", [&s] { return s.backends.pppPeers; }},
        {"KESTRO_PPPD", [&s] { return s.backends.pppd; }},
        {"KESTRO_SYSFS_NET", [&s] { return s.backends.sysfsNet; }},
        {"KESTRO_PHONEBOOK", [&s] { return s.backends.phonebook; }},
        {"KESTRO_DIAL_LIMIT",
         [&s] {
             // The window is shown in milliseconds whatever unit was given: 5/10/1d reads as "5/10
             // in 86400000 ms", which is 24 * 60 * 60 * 1000.
             const DialLimitSettings& d = s.dialLimits;
             return d.enabled ? QStringLiteral("%1/%2 in %3 ms")
                                    .arg(d.perAddress)
                                    .arg(d.total)
                                    .arg(d.windowMs)
                              : QStringLiteral("off");
         }},
        {"KESTRO_USAGE_DB", [&s] { return s.usageDatabase; }},
        {"KESTRO_LIMITS",
         [&s] { return QStringLiteral("%1 limits").arg(s.volumeLimits.limits.size()); }},
        {"KESTRO_LIMIT_ACTION",
         [&s] { return s.limitsBlock ? QStringLiteral("block") : QStringLiteral("warn"); }},
        {"KESTRO_IDLE_MINUTES", [&s] { return QString::number(s.idleMinutes); }},
        {"KESTRO_NM_TYPES", [&s] { return s.backends.nmTypes.join(QLatin1Char('|')); }},
        {"KESTRO_WEB",
         [&s] {
             // With the web part off there is no address or port to read, so this must come before
             // s.web is dereferenced.
             if (!s.web)
                 return QStringLiteral("off");
             const QHostAddress& address = s.web->address;
             // The address for every interface is shown as the word Any, so the bare port 8080
             // reads as "Any:8080". An IPv6 address gets no brackets here: [::1]:18080 reads as
             // "::1:18080".
             const QString host = address == QHostAddress(QHostAddress::Any) ? QStringLiteral("Any")
                                                                             : addressText(address);
             return host + QLatin1Char(':') + QString::number(s.web->port);
         }},
        {"KESTRO_WEB_HOSTS", [&s] { return s.webHosts.join(QLatin1Char('|')); }},
        {"KESTRO_WEB_CERT", [&s] { return s.webCertificate; }},
        {"KESTRO_WEB_CERT_KEY", [&s] { return s.webCertificateKey; }},
    };
    const auto field = fields.constFind(name);
    return field == fields.cend() ? QStringLiteral("(no field for %1)").arg(name) : (*field)();
}

// A bad value of a setting and the whole message that ends the start.
struct BadValue {
    // Names the row in the test's output. It plays no part in the check, so it can be reworded
    // freely as long as it stays distinct.
    const char* tag;
    const char* name;
    // The raw value as the environment would hold it, control characters included; message holds
    // the escaped form that the user sees.
    QString value;
    bool english;
    QString message;
};

// The part of the message after the value, hence the blank at its start. The cases put NAME=value
// in front, so each message is still compared whole.
const QString kNoAddresses = QStringLiteral(
    " is no list of IP addresses; use addresses of this computer separated by commas, such as "
    "127.0.0.2 or ::1, each once and at most 16, or leave it unset for every local address.");
const QString kNoPort = QStringLiteral(" is no port number; use a whole number from 1 to 65535.");
const QString kNoPath =
    QStringLiteral(" is no usable path; a path has at most 4095 bytes and no control characters.");

// The one list behind badValueEndsTheReading and everySettingHasABadValueCase. A new setting needs
// at least one row here. Messages are written out instead of being taken from loadMessages, so a
// change of wording there has to be repeated here.
QList<BadValue> badValues() {
    // The slash and 4095 letters make 4096 bytes, one more than the longest path accepted.
    const QString longPath = QLatin1Char('/') + QString(4095, QLatin1Char('a'));
    // Many rows sit right at a limit: port 65536, 10081 idle minutes (a week is 7 * 24 * 60 =
    // 10080), or a dial limit of 30/20, whose count per address exceeds its total. Ports take
    // neither a sign nor a blank. Control characters in a value must appear escaped in the
    // message: a line end as \n, a tab as \t, others in hex such as \x1b. In these literals the
    // backslash is therefore doubled on the message side only.
    return {
        {"port 0", "KESTRO_PORT", "0", true, "KESTRO_PORT=0" + kNoPort},
        {"port above 65535", "KESTRO_PORT", "65536", true, "KESTRO_PORT=65536" + kNoPort},
        {"port with a sign", "KESTRO_PORT", "+80", true, "KESTRO_PORT=+80" + kNoPort},
        {"port with a blank", "KESTRO_PORT", "80 ", true, "KESTRO_PORT=80 " + kNoPort},
        {"port, German", "KESTRO_PORT", "http", false,
         QString::fromUtf8("KESTRO_PORT=http ist keine Portnummer; möglich sind ganze Zahlen von "
                           "1 bis 65535.")},
        {"bind", "KESTRO_BIND", "gateway", true, "KESTRO_BIND=gateway" + kNoAddresses},
        {"bind, no such address", "KESTRO_BIND", "127.0.0.256", true,
         "KESTRO_BIND=127.0.0.256" + kNoAddresses},
        {"bind, IPv6 without its colons", "KESTRO_BIND", "fd00:1", true,
         "KESTRO_BIND=fd00:1" + kNoAddresses},
        {"bind, a zone that is no name", "KESTRO_BIND", "fe80::1%eth 0", true,
         "KESTRO_BIND=fe80::1%eth 0" + kNoAddresses},
        {"bind, an empty item", "KESTRO_BIND", "127.0.0.2,,::1", true,
         "KESTRO_BIND=127.0.0.2,,::1" + kNoAddresses},
        {"bind, an address twice", "KESTRO_BIND", "::1, [::1]", true,
         "KESTRO_BIND=::1, [::1]" + kNoAddresses},
        {"three key files", "KESTRO_KEY_FILE", "a:b:c", true,
         "KESTRO_KEY_FILE='a:b:c' names more than two key files (NEW:OLD while a key changes)."},
        {"key file with a line end", "KESTRO_KEY_FILE", "/etc/kestro/gw\n.key", true,
         "KESTRO_KEY_FILE=/etc/kestro/gw\\n.key" + kNoPath},
        // Taken silently before the table: a copy without a key never looked at them.
        {"secure port 0", "KESTRO_SECURE_PORT", "0", true, "KESTRO_SECURE_PORT=0" + kNoPort},
        {"secure port 70000", "KESTRO_SECURE_PORT", "70000", true,
         "KESTRO_SECURE_PORT=70000" + kNoPort},
        {"secure port x", "KESTRO_SECURE_PORT", "x", true, "KESTRO_SECURE_PORT=x" + kNoPort},
        {"allow", "KESTRO_ALLOW", "10.0.0.0", true,
         "KESTRO_ALLOW='10.0.0.0' is neither 'any' nor a comma-separated list of IPv4 and IPv6 "
         "networks in CIDR form (ADDRESS/BITS)."},
        {"backend", "KESTRO_RAS", "ras", true,
         "KESTRO_RAS=ras names no connection backend; use auto, nm, pppd or sim."},
        {"backend in capitals", "KESTRO_RAS", "SIM", true,
         "KESTRO_RAS=SIM names no connection backend; use auto, nm, pppd or sim."},
        {"peers with a line end", "KESTRO_PPP_PEERS", "/etc/ppp/\npeers", true,
         "KESTRO_PPP_PEERS=/etc/ppp/\\npeers" + kNoPath},
        {"pppd with DEL", "KESTRO_PPPD", "pppd\x7f", true, "KESTRO_PPPD=pppd\\x7f" + kNoPath},
        {"sysfs too long", "KESTRO_SYSFS_NET", longPath, true,
         "KESTRO_SYSFS_NET=" + longPath + kNoPath},
        {"phonebook with a tab", "KESTRO_PHONEBOOK", "/tmp/a\tb", true,
         "KESTRO_PHONEBOOK=/tmp/a\\tb" + kNoPath},
        {"phonebook, German", "KESTRO_PHONEBOOK", "/tmp/\x1b", false,
         QString::fromUtf8("KESTRO_PHONEBOOK=/tmp/\\x1b ist kein brauchbarer Pfad; ein Pfad hat "
                           "höchstens 4095 Bytes und keine Steuerzeichen.")},
        {"dial limit", "KESTRO_DIAL_LIMIT", "30/20", true,
         "KESTRO_DIAL_LIMIT=30/20 is no dial limit; use off, PER_ADDRESS/TOTAL (per hour) or "
         "PER_ADDRESS/TOTAL/WINDOW such as 20/60/1h, counts of 1 to 100000, PER_ADDRESS at most "
         "TOTAL, a window of 1s to 7d."},
        {"usage record with ESC", "KESTRO_USAGE_DB", "/var/lib/\x1b", true,
         "KESTRO_USAGE_DB=/var/lib/\\x1b" + kNoPath},
        {"limits", "KESTRO_LIMITS", "Office", true,
         "KESTRO_LIMITS=Office is no list of volume limits; use ENTRY=AMOUNT with a unit (B, KiB, "
         "MiB, GiB, TiB, kB, MB, GB, TB), separated by commas, optionally followed by "
         ";start=DAY (1 to 28), such as Office=10 GiB;start=15."},
        {"limit action", "KESTRO_LIMIT_ACTION", "stop", true,
         "KESTRO_LIMIT_ACTION=stop is no limit action; use block or warn."},
        {"idle minutes", "KESTRO_IDLE_MINUTES", "10081", true,
         "KESTRO_IDLE_MINUTES=10081 is no idle time; use whole minutes from 0 (off) to 10080 "
         "(one week)."},
        {"no connection type", "KESTRO_NM_TYPES", " , ", true,
         "KESTRO_NM_TYPES= ,  is no list of connection types; use NetworkManager connection "
         "types separated by commas, such as pppoe,gsm,vpn."},
        {"types separated by semicolons", "KESTRO_NM_TYPES", "pppoe;gsm", true,
         "KESTRO_NM_TYPES=pppoe;gsm is no list of connection types; use NetworkManager "
         "connection types separated by commas, such as pppoe,gsm,vpn."},
        {"web port out of range", "KESTRO_WEB", "65536", true,
         "KESTRO_WEB=65536 is no web address; use off, a port such as 8080, or ADDRESS:PORT such "
         "as 127.0.0.1:8080 or [::1]:8080."},
        {"web address a name", "KESTRO_WEB", "gateway:8080", true,
         "KESTRO_WEB=gateway:8080 is no web address; use off, a port such as 8080, or "
         "ADDRESS:PORT such as 127.0.0.1:8080 or [::1]:8080."},
        {"web address without port", "KESTRO_WEB", "127.0.0.1:", false,
         QString::fromUtf8("KESTRO_WEB=127.0.0.1: ist keine Web-Adresse; möglich sind off, ein "
                           "Port wie 8080 oder ADRESSE:PORT wie 127.0.0.1:8080 oder [::1]:8080.")},
        {"host name with a blank", "KESTRO_WEB_HOSTS", "my gateway", true,
         "KESTRO_WEB_HOSTS=my gateway is no list of host names; use names such as "
         "gateway,router.lan separated by commas."},
        {"host name with a slash", "KESTRO_WEB_HOSTS", "gw/x", true,
         "KESTRO_WEB_HOSTS=gw/x is no list of host names; use names such as gateway,router.lan "
         "separated by commas."},
        {"certificate path with a control character", "KESTRO_WEB_CERT", "a\x01z", true,
         "KESTRO_WEB_CERT=a\\x01z is no usable path; a path has at most 4095 bytes and no "
         "control characters."},
        {"certificate key path with a control character", "KESTRO_WEB_CERT_KEY", "a\x01z", true,
         "KESTRO_WEB_CERT_KEY=a\\x01z is no usable path; a path has at most 4095 bytes and no "
         "control characters."},
        {"types, German", "KESTRO_NM_TYPES", "ppp oe", false,
         QString::fromUtf8("KESTRO_NM_TYPES=ppp oe ist keine Liste von Verbindungstypen; möglich "
                           "sind durch Kommas getrennte Verbindungstypen von NetworkManager wie "
                           "pppoe,gsm,vpn.")},
    };
}

// KESTRO_SOURCE_DIR has to be a string literal, because it is joined to the slash by the compiler.
// The tests thus read the source tree they were built from, not an installed copy.
QString sourceFile(const QString& relative) {
    return QStringLiteral(KESTRO_SOURCE_DIR "/") + relative;
}

// A file that cannot be opened gives the same empty text as an empty one. The tests of the
// documents therefore check for empty text before they parse it, so that a wrong path is told as
// such.
QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// A default as a document shows it, reduced to words: no Markdown code or emphasis marks, no
// quotes, blanks collapsed.
QString plainDefault(QString text) {
    // "`auto`, **recommended**" becomes "auto, recommended". Only the document's side is reduced,
    // not the table's: a defaultText that contained one of these marks or two blanks in a row
    // could never match.
    text.remove(QLatin1Char('`')).remove(QLatin1Char('*')).remove(QLatin1Char('"'));
    return text.simplified();
}

// Whether a document's default `shown` states the row's default: it begins with it, and a
// default that is a value ends there ("80", not "8080" or "80/s").
bool statesDefault(const SettingRow& row, const QString& shown) {
    // Both sides are compared as words with their case; text after the default, such as an
    // explanation in parentheses, is allowed.
    const QString expected = QString(row.defaultText);
    if (!shown.startsWith(expected))
        return false;
    // A default that is a description needs no more than the common beginning. For a value, the
    // equal size must be ruled out here, since at() below would otherwise read one past the end of
    // shown.
    if (!row.defaultIsValue || shown.size() == expected.size())
        return true;
    // The comma keeps a longer list from passing for a shorter one: with the default "a,b", a
    // document that shows "a,b,c" is wrong, while "a,b (both)" is right because a blank follows.
    const QChar next = shown.at(expected.size());
    return !next.isLetterOrNumber() && next != QLatin1Char('/') && next != QLatin1Char(',');
}

// The tables of a Markdown text, each a list of rows of trimmed cells (header and separator
// included).
QList<QList<QStringList>> markdownTables(const QString& text) {
    QList<QList<QStringList>> tables;
    bool inTable = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        QString row = line.trimmed();
        // A table is an unbroken run of lines that begin with a bar, so any other line, a blank
        // one included, ends it.
        if (!row.startsWith(QLatin1Char('|'))) {
            inTable = false;
            continue;
        }
        // Only the first row of a run opens a new table. That also guarantees that tables.last()
        // below has something to refer to.
        if (!inTable)
            tables.append(QList<QStringList>());
        inTable = true;
        // The outer bars go before the split, or each row would gain an empty cell at its ends and
        // the columns would shift by one: "| a | b |" must give "a" and "b".
        row.remove(0, 1);
        if (row.endsWith(QLatin1Char('|')))
            row.chop(1);
        QStringList cells = row.split(QLatin1Char('|'));
        for (QString& cell : cells)
            cell = cell.trimmed();
        tables.last().append(cells);
    }
    return tables;
}

// The settings table of a Markdown text: of its tables, the one with the most rows whose first
// cell is a backticked KESTRO_ name. Its default column is the one headed "default", else the
// second. Returns name -> default as shown.
QHash<QString, QString> markdownSettingsTable(const QString& text) {
    // The whole cell has to be the name in backticks. A cell that merely mentions a setting within
    // a sentence does not count.
    static const QRegularExpression nameCell(QStringLiteral("^`(KESTRO_[A-Z0-9_]+)`$"));
    QHash<QString, QString> best;
    for (const QList<QStringList>& rows : markdownTables(text)) {
        // A header, a separator and one row are the least that can show a setting.
        if (rows.size() < 3)
            continue;
        const QStringList& header = rows.first();
        // Stays at the second column unless a header cell says "default" in any case; if several
        // do, the last one counts.
        qsizetype column = 1;
        for (qsizetype i = 0; i < header.size(); ++i) {
            if (header.at(i).compare(QLatin1String("default"), Qt::CaseInsensitive) == 0)
                column = i;
        }
        QHash<QString, QString> table;
        // Skips the header and the separator. In a row with too few cells, value() gives an empty
        // string instead of failing, so the gap shows up later as a wrong default.
        for (const QStringList& cells : rows.mid(2)) {
            const QRegularExpressionMatch match = nameCell.match(cells.first());
            if (match.hasMatch())
                table.insert(match.captured(1), plainDefault(cells.value(column)));
        }
        // Other tables may name a few settings too; the largest one wins, and of two equal ones
        // the first.
        if (table.size() > best.size())
            best = table;
    }
    return best;
}

// One line of roff as it reads: the font macros' words (the alternating ones joined without a
// blank), the text lines as they are; other requests read as nothing.
QString roffLineText(const QString& line) {
    // Text lines pass through with their roff escapes; manualSettings turns the escaped minus back
    // afterwards.
    if (!line.startsWith(QLatin1Char('.')))
        return line;
    // One-letter macros set all their words in one font, two-letter ones alternate between two. So
    // ".B a b" reads as "a b", but ".BR off ," reads as "off,".
    static const QRegularExpression macro(QStringLiteral("^\\.(B|I|BR|RB|BI|IB|IR|RI)\\s+(.*)$"));
    const QRegularExpressionMatch match = macro.match(line);
    // The empty text still becomes a word of the item in manualSettings; the extra blank it causes
    // is collapsed by plainDefault.
    if (!match.hasMatch())
        return {};
    QStringList words;
    // A quoted argument is one word even with blanks in it. hasCaptured tells an empty pair of
    // quotes, which is an empty word, from an argument without quotes.
    static const QRegularExpression word(QStringLiteral("\"([^\"]*)\"|(\\S+)"));
    for (auto it = word.globalMatch(match.captured(2)); it.hasNext();) {
        const QRegularExpressionMatch w = it.next();
        words << (w.hasCaptured(1) ? w.captured(1) : w.captured(2));
    }
    const bool alternating = match.captured(1).size() == 2;
    return words.join(alternating ? QString() : QStringLiteral(" "));
}

// The ENVIRONMENT section of the manual page: each item ".TP" + ".B KESTRO_NAME" with the text
// after "Default" (and an optional colon) in it. Returns name -> default as shown; an item
// without "Default" shows an empty default.
QHash<QString, QString> manualSettings(const QString& text) {
    static const QRegularExpression itemName(QStringLiteral("^\\.B (KESTRO_[A-Z0-9_]+)$"));
    // Takes everything from the first "Default" to the end of the item, so the value must follow
    // that word directly. Text after the value is left for statesDefault to judge. The capital
    // letter matters: "by default" is not found.
    static const QRegularExpression defaultSentence(QStringLiteral("\\bDefault:?\\s+(.*)$"));
    QHash<QString, QString> items;
    const QStringList lines = text.split(QLatin1Char('\n'));
    const qsizetype begin = lines.indexOf(QStringLiteral(".SH ENVIRONMENT"));
    // Without the section no names are found, and the comparison with tableNames() in
    // documentsShowTheTable fails.
    if (begin < 0)
        return items;
    QString current;
    QStringList words;
    // Stores the item being read, if there is one, and clears both variables for the next. The
    // text is joined first because a default may be spread over several lines of the page.
    const auto finishItem = [&] {
        if (!current.isEmpty()) {
            const QRegularExpressionMatch match = defaultSentence.match(words.join(u' '));
            items.insert(current, match.hasMatch() ? plainDefault(match.captured(1)) : QString());
        }
        current.clear();
        words.clear();
    };
    // The next section heading ends the search, so items elsewhere on the page, such as options,
    // are not taken for settings.
    for (qsizetype i = begin + 1; i < lines.size() && !lines.at(i).startsWith(u".SH"); ++i) {
        const QString& line = lines.at(i);
        // Both requests end the item before them, but only .TP can open a new one. If the line
        // after it is no setting's name, current stays empty and the text up to the next item is
        // ignored.
        if (line == u".TP" || line.startsWith(u".PP")) {
            finishItem();
            if (line == u".TP" && i + 1 < lines.size()) {
                const QRegularExpressionMatch match = itemName.match(lines.at(i + 1));
                if (match.hasMatch()) {
                    current = match.captured(1);
                    // Steps over the name line, which would otherwise be read as the first words
                    // of the item's text.
                    ++i;
                }
            }
            continue;
        }
        // Roff pages write a minus as \-, so a default such as 802\-3\-ethernet has to lose its
        // backslashes before it is compared with the table.
        if (!current.isEmpty())
            words << roffLineText(line).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    }
    // The last item has no .TP after it to end it; without this call it would be lost.
    finishItem();
    return items;
}

// A set, since the documents and the cases may list the settings in another order than the table.
// Three tests compare with it, and a name too many fails there just like a missing one.
QSet<QString> tableNames() {
    QSet<QString> names;
    for (const SettingRow& row : settingsTable())
        names << QString(row.name);
    return names;
}

}  // namespace

// Takes settingsTable() as the reference and holds everything else to it. The reading tests go
// through readFrom, with valueOf turning results into text; the others compare names and defaults
// found in the sources, the README, the manual page and the service's file. Adding a setting
// therefore means a field in valueOf, a row in badValues and an entry in each of the three
// documents.
class SettingsTableTest : public QObject {
    Q_OBJECT
  private slots:
    void unsetSettingsTakeTheirDefaults();
    void readsValues_data();
    void readsValues();
    void badValueEndsTheReading_data();
    void badValueEndsTheReading();
    void everySettingHasABadValueCase();
    void aRunChecksOnlyWhatItReads();
    void onlyTheTableReadsTheEnvironment();
    void documentsShowTheTable_data();
    void documentsShowTheTable();
    void serviceFileShowsTheTable();
};

void SettingsTableTest::unsetSettingsTakeTheirDefaults() {
    const SettingsReading reading = readFrom({}, kEveryReader);
    // On failure the macro prints the problem and leaves the test, so the settings are
    // dereferenced only when they exist.
    QVERIFY2(reading.settings, qPrintable(reading.problem));
    const Settings& s = *reading.settings;
    QCOMPARE(s.port, quint16(80));
    QVERIFY(s.bindAddresses.empty());
    QVERIFY(s.keyFiles.isEmpty());
    QCOMPARE(s.securePort, quint16(5684));
    QCOMPARE(s.allow.kind, AllowPolicy::Kind::AttachedNetworks);
    QCOMPARE(s.backend, QStringLiteral("auto"));
    // Compared with default-constructed values: the initial values in these two types and the
    // table's defaults must be changed together.
    QVERIFY(s.dialLimits == DialLimitSettings{});
    QVERIFY(s.volumeLimits == VolumeLimits{});
    QVERIFY(s.limitsBlock);
    QCOMPARE(s.idleMinutes, 0);
    // Only the end of the path is fixed; the directory in front of it is not part of the check.
    QVERIFY2(s.usageDatabase.endsWith(QStringLiteral("/kestro/usage.sqlite")),
             qPrintable(s.usageDatabase));
    QVERIFY(s.backends.phonebook.isEmpty());
    // The backends' own defaults, which their tests use, are the table's.
    QCOMPARE(s.backends.nmTypes, NmBackend::Options::defaultTypes());
    // A default-constructed Config supplies the expected values, so nothing is repeated here that
    // could drift away from the backend.
    const PppdBackend::Config pppd;
    QCOMPARE(s.backends.pppPeers, pppd.peersDir);
    QCOMPARE(s.backends.pppd, pppd.program);
    QCOMPARE(s.backends.sysfsNet, pppd.sysfsNet);
    // An empty setting is an unset one.
    Environment empty;
    for (const SettingRow& row : settingsTable())
        empty.insert(QString(row.name), QString());
    const SettingsReading emptyReading = readFrom(empty, kEveryReader);
    QVERIFY(emptyReading.settings);
    // Compares setting by setting through valueOf, which gives the same text for the same value
    // whatever its type.
    for (const SettingRow& row : settingsTable())
        QCOMPARE(valueOf(*emptyReading.settings, QString(row.name)), valueOf(s, QString(row.name)));
}

void SettingsTableTest::readsValues_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("read");  // valueOf() the result
    // The two ends of the range, 1 and 65535, are accepted; their neighbours 0 and 65536 are among
    // the bad values.
    QTest::newRow("lowest port") << "KESTRO_PORT"
                                 << "1"
                                 << "1";
    QTest::newRow("highest port") << "KESTRO_PORT"
                                  << "65535"
                                  << "65535";
    QTest::newRow("IPv6 bind") << "KESTRO_BIND"
                               << "::1"
                               << "::1";
    // Blanks around items and the brackets of an IPv6 address are dropped, the address is brought
    // to its short lower-case form, and the zone after % and the order of the list are kept.
    QTest::newRow("bind list") << "KESTRO_BIND"
                               << "127.0.0.2, [FD00:0::1] ,fe80::1%lo"
                               << "127.0.0.2|fd00::1|fe80::1%lo";
    QTest::newRow("one key file") << "KESTRO_KEY_FILE"
                                  << "/etc/kestro/gw.key"
                                  << "/etc/kestro/gw.key";
    // The order matters: the first file is the new key, which loadKeys then puts first in its
    // result.
    QTest::newRow("new and old key") << "KESTRO_KEY_FILE"
                                     << "new.key:old.key"
                                     << "new.key|old.key";
    QTest::newRow("secure port") << "KESTRO_SECURE_PORT"
                                 << "15684"
                                 << "15684";
    QTest::newRow("allow anyone") << "KESTRO_ALLOW"
                                  << "any"
                                  << "any";
    QTest::newRow("allow networks") << "KESTRO_ALLOW"
                                    << "10.1.0.0/16, 10.2.3.0/24"
                                    << "2 networks";
    QTest::newRow("backend by name") << "KESTRO_RAS"
                                     << "pppd"
                                     << "pppd";
    QTest::newRow("program on PATH") << "KESTRO_PPPD"
                                     << "pppd"
                                     << "pppd";
    QTest::newRow("phonebook") << "KESTRO_PHONEBOOK"
                               << "lines.txt"
                               << "lines.txt";
    QTest::newRow("dial limits off") << "KESTRO_DIAL_LIMIT"
                                     << "off"
                                     << "off";
    QTest::newRow("dial limits per day") << "KESTRO_DIAL_LIMIT"
                                         << "5/10/1d"
                                         << "5/10 in 86400000 ms";
    // The word none gives an empty path. That is not the same as leaving the setting unset, which
    // gives the default path.
    QTest::newRow("no usage record") << "KESTRO_USAGE_DB"
                                     << "none"
                                     << "";
    QTest::newRow("own usage record") << "KESTRO_USAGE_DB"
                                      << "/srv/usage.sqlite"
                                      << "/srv/usage.sqlite";
    QTest::newRow("limits") << "KESTRO_LIMITS"
                            << "Mobile=10 GiB,Backup=1 GB;start=15"
                            << "2 limits";
    QTest::newRow("warn") << "KESTRO_LIMIT_ACTION"
                          << "warn"
                          << "warn";
    QTest::newRow("idle a week") << "KESTRO_IDLE_MINUTES"
                                 << "10080"
                                 << "10080";
    QTest::newRow("web off") << "KESTRO_WEB"
                             << "off"
                             << "off";
    QTest::newRow("web port") << "KESTRO_WEB"
                              << "8080"
                              << "Any:8080";
    QTest::newRow("web address and port") << "KESTRO_WEB"
                                          << "127.0.0.2:18080"
                                          << "127.0.0.2:18080";
    QTest::newRow("web IPv6 address and port") << "KESTRO_WEB"
                                               << "[::1]:18080"
                                               << "::1:18080";
    // Host names are put in lower case, and blanks and empty items are dropped. The list of bind
    // addresses is stricter and refuses an empty item.
    QTest::newRow("web host names") << "KESTRO_WEB_HOSTS"
                                    << " Gateway , router.lan,,"
                                    << "gateway|router.lan";
    QTest::newRow("certificate") << "KESTRO_WEB_CERT"
                                 << "/etc/kestro/web.pem"
                                 << "/etc/kestro/web.pem";
    QTest::newRow("certificate key") << "KESTRO_WEB_CERT_KEY"
                                     << "/etc/kestro/web.key"
                                     << "/etc/kestro/web.key";
    // Empty items are skipped here too, but at least one type must remain: the value " , " is a
    // bad one.
    QTest::newRow("types with blanks") << "KESTRO_NM_TYPES"
                                       << " gsm , 802-3-ethernet,,vpn "
                                       << "gsm|802-3-ethernet|vpn";
}

void SettingsTableTest::readsValues() {
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, read);
    // Just the one setting is given and the others keep their defaults, so a failure can only come
    // from this value or from a bad default.
    const SettingsReading reading = readFrom({{name, value}}, kEveryReader);
    QVERIFY2(reading.settings, qPrintable(reading.problem));
    QCOMPARE(valueOf(*reading.settings, name), read);
}

void SettingsTableTest::badValueEndsTheReading_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("message");
    for (const BadValue& bad : badValues())
        QTest::newRow(bad.tag) << QString::fromLatin1(bad.name) << bad.value << bad.english
                               << bad.message;
}

void SettingsTableTest::badValueEndsTheReading() {
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(bool, english);
    QFETCH(QString, message);
    const SettingsReading reading = readFrom({{name, value}}, kEveryReader, english);
    // One bad value withholds the settings as a whole; no half-filled result comes back with the
    // problem.
    QVERIFY(!reading.settings);
    QCOMPARE(reading.problem, message);
}

void SettingsTableTest::everySettingHasABadValueCase() {
    QSet<QString> covered;
    for (const BadValue& bad : badValues())
        covered << QString::fromLatin1(bad.name);
    // Works both ways: a setting without a bad value fails, and so does a case left behind for a
    // setting that is gone from the table.
    QCOMPARE(covered, tableNames());
}

void SettingsTableTest::aRunChecksOnlyWhatItReads() {
    // A client does not dial: the server's settings are not its business.
    const Environment serverOnly{{"KESTRO_DIAL_LIMIT", "30/20"}, {"KESTRO_RAS", "ras"}};
    QVERIFY(readFrom(serverOnly, kClientReads).settings);
    // The same environment fails for a server, which shows that the client passed because it does
    // not read these settings and not because the values were good.
    QVERIFY(!readFrom(serverOnly, kServerReads).settings);
    // A client and a server read the secure port even without a key; /close does not.
    const Environment securePort{{"KESTRO_SECURE_PORT", "x"}};
    QVERIFY(!readFrom(securePort, kClientReads).settings);
    QVERIFY(!readFrom(securePort, kServerReads).settings);
    QVERIFY(readFrom(securePort, kOtherReads).settings);
    // --usage reads the record and the limits only.
    QVERIFY(!readFrom({{"KESTRO_LIMITS", "Office"}}, kUsageReportReads).settings);
    QVERIFY(readFrom({{"KESTRO_PORT", "x"}}, kUsageReportReads).settings);
    // Of several bad values, the first in table order is told.
    const SettingsReading two =
        readFrom({{"KESTRO_IDLE_MINUTES", "x"}, {"KESTRO_PORT", "0"}}, kServerReads);
    // The environment is a hash without an order of its own, so the order can only come from the
    // table, where the port stands before the idle minutes.
    QVERIFY(two.problem.startsWith(QStringLiteral("KESTRO_PORT=0 ")));
}

void SettingsTableTest::onlyTheTableReadsTheEnvironment() {
    // A setting's name as a whole literal, and a read of the environment whose variable is not
    // named by a literal: both only in the table's own file. Other files read the variables
    // that are not settings (HOME, XDG_STATE_HOME, DISPLAY...) by name.
    static const QRegularExpression settingLiteral(QStringLiteral("\"KESTRO_[A-Z0-9_]+\""));
    // Finds a call and captures its argument, or finds a name followed by "::", which captures
    // nothing. So getenv("HOME") yields a quoted argument and passes below, while getenv(name) and
    // QProcessEnvironment::systemEnvironment() do not. The search runs over plain text, so a call
    // written in a comment counts as well.
    static const QRegularExpression environmentRead(QStringLiteral(
        "\\b(?:q?getenv|secure_getenv|qEnvironmentVariable\\w*|QProcessEnvironment)\\b\\s*"
        "(?:\\(\\s*([^)]*)|::)"));
    // The language is chosen by the first one set of three variables, read in a loop.
    const QSet<QString> readsByVariable{QStringLiteral("startup/settings_table.cpp"),
                                        QStringLiteral("platform/real_system_info.cpp")};
    const QDir src(sourceFile(QStringLiteral("src")));
    QStringList offences;
    int files = 0;
    for (QDirIterator it(src.path(), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QString relative = src.relativeFilePath(path);
        // The table's own file is the one place where setting names may stand as literals, so it
        // is left out of both searches.
        if (relative == QLatin1String("startup/settings_table.cpp"))
            continue;
        ++files;
        const QString text = readText(path);
        // No file is exempt from this search; readsByVariable only excuses reads whose variable is
        // not a literal.
        for (auto m = settingLiteral.globalMatch(text); m.hasNext();)
            offences << relative + QStringLiteral(": ") + m.next().captured(0);
        for (auto m = environmentRead.globalMatch(text); m.hasNext();) {
            const QRegularExpressionMatch read = m.next();
            const QString argument = read.captured(1).trimmed();
            if (argument.startsWith(QLatin1Char('"')) || readsByVariable.contains(relative))
                continue;
            offences << relative + QStringLiteral(": ") + read.captured(0);
        }
    }
    // With a wrong source directory the loop would find no files and no offences, and the test
    // would pass without having looked at anything. The count rules that out.
    QVERIFY2(files > 50, "the sources were not found");
    QVERIFY2(offences.isEmpty(), qPrintable(offences.join(QLatin1Char('\n'))));
}

void SettingsTableTest::documentsShowTheTable_data() {
    QTest::addColumn<QString>("document");
    // The suffix picks the parser in documentsShowTheTable: .md is read as Markdown, anything else
    // as a manual page.
    QTest::newRow("README") << "README.md";
    QTest::newRow("manual page") << "packaging/kestro.1";
}

void SettingsTableTest::documentsShowTheTable() {
    QFETCH(QString, document);
    const QString text = readText(sourceFile(document));
    QVERIFY2(!text.isEmpty(), qPrintable(document));
    const QHash<QString, QString> shown = document.endsWith(QLatin1String(".md"))
                                              ? markdownSettingsTable(text)
                                              : manualSettings(text);
    // The names come first: a setting missing from the document, or one it still shows after its
    // removal from the table, ends the test before defaults are compared.
    QCOMPARE(QSet<QString>(shown.keyBegin(), shown.keyEnd()), tableNames());
    // Collects the differences instead of stopping at the first, so one run names every default
    // that has to be corrected.
    QStringList wrong;
    for (const SettingRow& row : settingsTable()) {
        const QString& defaultShown = shown.value(QString(row.name));
        if (!statesDefault(row, defaultShown))
            wrong << QStringLiteral("%1: '%2', the table's default is '%3'")
                         .arg(row.name, defaultShown, row.defaultText);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

void SettingsTableTest::serviceFileShowsTheTable() {
    // Every setting once, commented out, with its default value; empty where the default is no
    // value; the values the service sets for itself stand uncommented. KESTRO_PREFIX is the
    // service's own: its command line's address prefix.
    const QString text = readText(sourceFile(QStringLiteral("packaging/kestro.default")));
    QVERIFY(!text.isEmpty());
    // The multiline option lets ^ and $ match at each line. The # must touch the name: "#
    // KESTRO_PORT=80" with a blank is taken for prose and not counted.
    static const QRegularExpression line(QStringLiteral("^#?(KESTRO_[A-Z0-9_]+)=(.*)$"),
                                         QRegularExpression::MultilineOption);
    // A list per name keeps repeated lines: a setting that appears twice has two values and fails
    // against the one-item list below.
    QHash<QString, QStringList> values;
    for (auto m = line.globalMatch(text); m.hasNext();) {
        const QRegularExpressionMatch match = m.next();
        values[match.captured(1)] << match.captured(2);
    }
    // Does two things: it demands that the line exists, since remove() tells whether it found the
    // key, and it takes the name out, because the table does not know it and the next comparison
    // would fail.
    QVERIFY(values.remove(QStringLiteral("KESTRO_PREFIX")));
    QCOMPARE(QSet<QString>(values.keyBegin(), values.keyEnd()), tableNames());
    const QHash<QString, QString> serviceOwn{
        {QStringLiteral("KESTRO_WEB"), QStringLiteral("8080")}};
    for (const SettingRow& row : settingsTable()) {
        const QString name(row.name);
        // The service's own value goes before the table's default. A default that is only a
        // description cannot be used as a value, so its line has to end after the equals sign.
        const QString expected = serviceOwn.contains(name) ? serviceOwn.value(name)
                                 : row.defaultIsValue      ? QString(row.defaultText)
                                                           : QString();
        QCOMPARE(values.value(name), QStringList{expected});
        // Without the optional # this matches uncommented lines only. The check goes both ways:
        // the service's own settings must be active, and the others must stay commented out so
        // that the program's defaults apply.
        const bool set = text.contains(QRegularExpression(QStringLiteral("^%1=").arg(name),
                                                          QRegularExpression::MultilineOption));
        QCOMPARE(set, serviceOwn.contains(name));
    }
}

KESTRO_TEST_MAIN(SettingsTableTest)
#include "test_settings_table.moc"

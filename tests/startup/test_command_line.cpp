/*
 * Checks how the text of a command line becomes a request with a problem, host, mode and entry,
 * and the small text functions beside that parsing. Most cases are table rows: a data slot fills
 * the columns, and the slot of the same name parses each row's text and compares the result. Two
 * tables share one comparing function, which stops early when the row expects a problem, so some
 * values in such rows are only placeholders. Separate tests cover the help and version answers,
 * the token and substring functions that count characters from one, and the prefix given to a
 * server.
 */
#include "core/admission.h"
#include "fakes/test_main.h"
#include "startup/command_line.h"

#include <QObject>
#include <QTest>

using namespace kestro;

// Test columns hold their values through Qt's metatype system, and these declarations make the two
// enums known to it. They stand outside any namespace and before the first column that uses them.
Q_DECLARE_METATYPE(Request::Problem)
Q_DECLARE_METATYPE(Request::Mode)

namespace {

// The row's columns: commandLine, problem, host, mode and entry (compared when there is no
// problem).
void compareWithRow() {
    // QFETCH finds a column by name in the row now running, so it works from this helper too. The
    // variable's name and type must match the column in each table that uses the helper.
    QFETCH(QString, commandLine);
    QFETCH(Request::Problem, problem);
    QFETCH(QString, host);
    QFETCH(Request::Mode, mode);
    QFETCH(QString, entry);

    const Request request = parseCommandLine(commandLine);
    QCOMPARE(request.problem, problem);
    // After too many parameters the rest of the request is not compared, so host, mode and entry
    // in such rows are fillers.
    if (problem == Request::Problem::TooManyParams)
        return;
    QCOMPARE(request.host, host);
    // With a missing parameter the host still counts, but mode and entry do not. The row "connect
    // without address" can therefore expect an empty entry although its text names Office.
    if (problem != Request::Problem::None)
        return;
    QCOMPARE(request.mode(), mode);
    QCOMPARE(request.entry, entry);
}

}  // namespace

// The first two pairs of slots fill the same five columns and share compareWithRow. The watch
// table has no entry column and so compares for itself.
class CommandLineTest : public QObject {
    Q_OBJECT
  private slots:
    void parsesCommandLines_data();
    void parsesCommandLines();
    void addressesOfBothFamiliesAndNames_data();
    void addressesOfBothFamiliesAndNames();
    void watchWordChoosesWatchMode_data();
    void watchWordChoosesWatchMode();
    void helpAndVersionOnlyAsTheWholeCommandLine_data();
    void helpAndVersionOnlyAsTheWholeCommandLine();
    void nextTokenRestartsAfterTheLastParameter();
    void getBetweenCountsFromOne_data();
    void getBetweenCountsFromOne();
    void serverPrefixIsTheOtherParameter_data();
    void serverPrefixIsTheOtherParameter();
};

void CommandLineTest::parsesCommandLines_data() {
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<Request::Problem>("problem");
    QTest::addColumn<QString>("host");
    QTest::addColumn<Request::Mode>("mode");  // compared when there is no problem
    QTest::addColumn<QString>("entry");       // compared when there is no problem

    using P = Request::Problem;
    using M = Request::Mode;
    // A null QString equals an empty one in a comparison, so this stands for any text that is
    // expected to be empty.
    const QString none;
    // Worked examples.
    QTest::newRow("connect") << "/192.168.0.1 /connect:\"Office\"" << P::None << "192.168.0.1"
                             << M::Connect << "Office";
    // The order of the two parameters doesn't matter: the word gives the mode, the other one the
    // host.
    QTest::newRow("disconnect, address second")
        << "/disconnect /192.168.0.1" << P::None << "192.168.0.1" << M::Disconnect << none;
    // The prefix keeps its trailing dot, as the host is handed on just as it was written.
    QTest::newRow("server with prefix")
        << "/server /192.168.0." << P::None << "192.168.0." << M::Server << none;
    // Server and close, alone on the line, are complete without an address; connect, disconnect
    // and watch are not.
    QTest::newRow("server alone") << "/server" << P::None << none << M::Server << none;
    QTest::newRow("close") << "/close" << P::None << none << M::Close << none;
    QTest::newRow("connect without address")
        << "/connect:\"Office\"" << P::MissingParam << none << M::Connect << none;
    // Two parameters are the most that are read as a request. The third is a problem even though
    // the first two would do by themselves.
    QTest::newRow("three parameters")
        << "/192.168.0.1 /connect:\"Office\" /x" << P::TooManyParams << none << M::Connect << none;
    // Without a word the mode is Connect, and the empty entry is not reported as a problem.
    QTest::newRow("address alone: empty entry")
        << "/192.168.0.1" << P::None << "192.168.0.1" << M::Connect << none;
    QTest::newRow("empty") << "" << P::MissingParam << none << M::Connect << none;

    // Reading the parameters.
    QTest::newRow("one character") << "/" << P::MissingParam << none << M::Connect << none;
    // Text without a leading slash counts as too many parameters, not as a missing one, however
    // few pieces it has. The next row holds to this even with a valid word in second place.
    QTest::newRow("no slash, more than one character")
        << "xy" << P::TooManyParams << none << M::Connect << none;
    QTest::newRow("no leading slash")
        << "192.168.0.1 /server" << P::TooManyParams << none << M::Connect << none;
    // The empty parameter between the two slashes stops the reading, so the address is never seen.
    // No problem arises, because a server needs none.
    QTest::newRow("double slash ends the reading")
        << "/server //192.168.0.1" << P::None << none << M::Server << none;
    // Spaces go at both ends of each parameter, also between the slash and the word. The space in
    // My Office is inside the parameter and stays.
    QTest::newRow("spaces around parameters removed, inside kept")
        << "/  192.168.0.1  /  connect:\"My Office\"  " << P::None << "192.168.0.1" << M::Connect
        << "My Office";
    QTest::newRow("slash inside an entry name splits it")
        << "/192.168.0.1 /connect:\"a/b\"" << P::TooManyParams << none << M::Connect << none;

    // Words: by their beginning, in exact case; close over server over disconnect.
    QTest::newRow("servers means server") << "/servers" << P::None << none << M::Server << none;
    QTest::newRow("closeall means close") << "/closeall" << P::None << none << M::Close << none;
    QTest::newRow("disconnected means disconnect")
        << "/192.168.0.1 /disconnected" << P::None << "192.168.0.1" << M::Disconnect << none;
    // Not the server word: a host name, which names the server of a connect.
    QTest::newRow("Server is no word") << "/Server" << P::None << "Server" << M::Connect << none;
    // The order on the line doesn't decide between words: server comes first here and close still
    // wins.
    QTest::newRow("close wins over server")
        << "/server /close" << P::None << none << M::Close << none;
    // Server alone would need no address, but a disconnect beside it brings the need back. The
    // mode in this row is not compared, since a problem is expected.
    QTest::newRow("disconnect with server still needs an address")
        << "/server /disconnect" << P::MissingParam << none << M::Connect << none;
    // The same holds for close: alone it is complete, with a connect beside it the address is
    // missing.
    QTest::newRow("connect with close still needs an address")
        << "/close /connect:\"Office\"" << P::MissingParam << none << M::Connect << none;
    QTest::newRow("disconnect word first, address second")
        << "/disconnect /10.0.0.1" << P::None << "10.0.0.1" << M::Disconnect << none;

    // Entry names: any text after the connect word, never a mode.
    QTest::newRow("quotes stripped by the shell: name taken whole")
        << "/192.168.0.1 /connect:Office" << P::None << "192.168.0.1" << M::Connect << "Office";
    // An empty pair of quotes gives an empty entry without a problem, the same result as the
    // address alone.
    QTest::newRow("empty quoted entry")
        << "/192.168.0.1 /connect:\"\"" << P::None << "192.168.0.1" << M::Connect << none;
    // Only the outer pair of quotes is taken off: "a"b" becomes a"b.
    QTest::newRow("inner quote kept")
        << "/192.168.0.1 /connect:\"a\"b\"" << P::None << "192.168.0.1" << M::Connect << "a\"b";
    // Names that look like negative numbers must come through as plain text with the mode still
    // Connect. Each of the four is tried quoted after the address and unquoted before it, eight
    // rows in all.
    for (const char* name : {"-1", "-2", "-3", "-4"}) {
        QTest::addRow("entry named %s", name)
            << QStringLiteral("/192.168.0.1 /connect:\"%1\"").arg(QLatin1String(name)) << P::None
            << "192.168.0.1" << M::Connect << QString::fromLatin1(name);
        QTest::addRow("entry named %s, unquoted, address last", name)
            << QStringLiteral("/connect:%1 /192.168.0.1").arg(QLatin1String(name)) << P::None
            << "192.168.0.1" << M::Connect << QString::fromLatin1(name);
    }
    // Only the beginning of a parameter is looked at for a word. Here that is connect, so a word
    // behind the colon changes nothing.
    for (const char* word : {"server", "close", "disconnect", "watch"}) {
        QTest::addRow("entry named %s", word)
            << QStringLiteral("/192.168.0.1 /connect:\"%1\"").arg(QLatin1String(word)) << P::None
            << "192.168.0.1" << M::Connect << QString::fromLatin1(word);
    }
    // The text before the server word lands in host although it is no complete address.
    QTest::newRow("server prefix is also the ping target")
        << "/10.1. /server" << P::None << "10.1." << M::Server << none;
    // U+0663 is a decimal digit to QChar::isDigit, so a check built on that would take this text
    // for an address. The expected host is empty, and a server without one is no problem.
    QTest::newRow("non-ASCII digit is no address")
        << QString::fromUtf8("/\u0663.1 /server") << P::None << none << M::Server << none;
}

void CommandLineTest::parsesCommandLines() {
    compareWithRow();
}

// Fills the same five columns as parsesCommandLines_data, which compareWithRow fetches by name. A
// column renamed here has to be renamed there too.
void CommandLineTest::addressesOfBothFamiliesAndNames_data() {
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<Request::Problem>("problem");
    QTest::addColumn<QString>("host");
    QTest::addColumn<Request::Mode>("mode");
    QTest::addColumn<QString>("entry");

    using P = Request::Problem;
    using M = Request::Mode;
    const QString none;
    // IPv6 literals, however many colons, and with brackets or a zone: kept as given.
    for (const char* address :
         {"fd00::1", "::1", "2001:db8::5", "fe80::1%eth0", "[fd00::1]", "::ffff:192.0.2.1"}) {
        const QString a = QString::fromLatin1(address);
        // The address is passed as an argument of the row's name and not as its format, so the %
        // in fe80::1%eth0 is harmless. Five rows for each of the six addresses make 30.
        QTest::addRow("%s, connect word second", address)
            << "/" + a + " /connect:\"Office\"" << P::None << a << M::Connect << "Office";
        QTest::addRow("%s, connect word first", address)
            << "/connect:\"Office\" /" + a << P::None << a << M::Connect << "Office";
        QTest::addRow("%s, disconnect word first", address)
            << "/disconnect /" + a << P::None << a << M::Disconnect << none;
        QTest::addRow("%s, watch", address)
            << "/" + a + " /watch" << P::None << a << M::Watch << none;
        // The brackets of [fd00::1] and the zone of fe80::1%eth0 must still be in host, as each
        // row expects exactly the text it put in.
        QTest::addRow("%s alone", address) << "/" + a << P::None << a << M::Connect << none;
    }
    // Host names, with or without a domain.
    for (const char* name : {"gateway.local", "router.lan", "gateway", "gw-1.example.", "a.b2"}) {
        const QString n = QString::fromLatin1(name);
        // Each name is tried with a word before or after it, four rows a name, so neither order
        // may lead to another reading.
        QTest::addRow("%s, connect word second", name)
            << "/" + n + " /connect:Office" << P::None << n << M::Connect << "Office";
        QTest::addRow("%s, connect word first", name)
            << "/connect:Office /" + n << P::None << n << M::Connect << "Office";
        QTest::addRow("%s, disconnect", name)
            << "/" + n + " /disconnect" << P::None << n << M::Disconnect << none;
        QTest::addRow("%s, watch word first", name)
            << "/watch /" + n << P::None << n << M::Watch << none;
    }
    // A name that begins with a word is a name when a dot follows the word; else the word.
    QTest::newRow("server1.lan names a server")
        << "/server1.lan /connect:x" << P::None << "server1.lan" << M::Connect << "x";
    // Without the rule about the dot this would start a server, because servers alone means the
    // server word.
    QTest::newRow("servers.lan alone is no server")
        << "/servers.lan" << P::None << "servers.lan" << M::Connect << none;
    // Read as the close word, the second parameter would close instead of disconnecting, and no
    // host would be named.
    QTest::newRow("closet.lan is no close")
        << "/disconnect /closet.lan" << P::None << "closet.lan" << M::Disconnect << none;
    QTest::newRow("watchtower.lan with the watch word")
        << "/watchtower.lan /watch" << P::None << "watchtower.lan" << M::Watch << none;
    // No dot follows, so server1 is the word and not a host, and the connect is left without an
    // address.
    QTest::newRow("server1 is the server word")
        << "/server1 /connect:x" << P::MissingParam << none << M::Connect << none;
    // The problem shows that the text was taken as the word: as a host name it would have been a
    // complete connect, as gateway is above.
    QTest::newRow("watchtower is the watch word")
        << "/watchtower" << P::MissingParam << none << M::Watch << none;
    // The connect word's text is the entry, colons and dots included.
    QTest::newRow("entry that looks like an address")
        << "/connect:fd00::1 /gateway.lan" << P::None << "gateway.lan" << M::Connect << "fd00::1";
    // The entry begins after the first colon of the connect word, so a:b keeps its own colon.
    QTest::newRow("entry with a colon")
        << "/fd00::1 /connect:\"a:b\"" << P::None << "fd00::1" << M::Connect << "a:b";
    // Of two addresses the first one counts, as ever.
    QTest::newRow("name, then a literal")
        << "/gateway.lan /fd00::1" << P::None << "gateway.lan" << M::Connect << none;
    // A server's prefix may be IPv6 text; the start-up judges it.
    QTest::newRow("server, IPv6 prefix after")
        << "/server /fd00:1:" << P::None << "fd00:1:" << M::Server << none;
    // The trailing colon marks this as a prefix and not a whole address, and it is kept in host on
    // either side of the server word.
    QTest::newRow("server, IPv6 prefix before")
        << "/fd00:1: /server" << P::None << "fd00:1:" << M::Server << none;
    // Neither an address nor a name: no server is named.
    for (const char* text :
         {"-gateway", "gateway..lan", "a.123", "Office:x", "My Office", "g\u00e4teway.lan"}) {
        // The texts fail in different ways: a hyphen in front, an empty part between two dots, a
        // last part of digits only, a colon in something that is no address, a space, a letter
        // outside ASCII. Compare a.123 with a.b2 above, which passes. The last text needs fromUtf8
        // to arrive as one letter.
        QTest::addRow("%s names no server", text) << "/" + QString::fromUtf8(text) + " /connect:x"
                                                  << P::MissingParam << none << M::Connect << none;
    }
    QTest::newRow("a parameter that names nothing, alone")
        << "/My Office" << P::MissingParam << none << M::Connect << none;
    // Text that begins with a digit stays the server's address, whatever follows.
    QTest::newRow("dotted number")
        << "/1.2.3 /connect:x" << P::None << "1.2.3" << M::Connect << "x";
}

void CommandLineTest::addressesOfBothFamiliesAndNames() {
    compareWithRow();
}

// Has the columns in another order and none for the entry, so compareWithRow can't be used with
// it.
void CommandLineTest::watchWordChoosesWatchMode_data() {
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<Request::Problem>("problem");
    QTest::addColumn<Request::Mode>("mode");
    QTest::addColumn<QString>("host");

    using P = Request::Problem;
    using M = Request::Mode;
    QTest::newRow("address and watch")
        << "/192.168.0.1 /watch" << P::None << M::Watch << "192.168.0.1";
    QTest::newRow("watch first") << "/watch /192.168.0.1" << P::None << M::Watch << "192.168.0.1";
    QTest::newRow("by its beginning")
        << "/192.168.0.1 /watching" << P::None << M::Watch << "192.168.0.1";
    // With a capital letter the parameter is no word, so the mode falls back to Connect. The host
    // stays the address, which came first.
    QTest::newRow("Watch is no word")
        << "/192.168.0.1 /Watch" << P::None << M::Connect << "192.168.0.1";
    QTest::newRow("watch needs an address") << "/watch" << P::MissingParam << M::Watch << "";
    QTest::newRow("an entry named like a word is no watch")
        << "/192.168.0.1 /connect:\"watch\"" << P::None << M::Connect << "192.168.0.1";
    // Server's freedom from an address is lost here as well, as it is beside disconnect.
    QTest::newRow("watch with server still needs an address")
        << "/watch /server" << P::MissingParam << M::Watch << "";
}

void CommandLineTest::watchWordChoosesWatchMode() {
    QFETCH(QString, commandLine);
    QFETCH(Request::Problem, problem);
    QFETCH(Request::Mode, mode);
    QFETCH(QString, host);

    const Request request = parseCommandLine(commandLine);
    QCOMPARE(request.problem, problem);
    // Stops at any problem, a missing parameter included, where compareWithRow would still compare
    // the host. The mode and host in the two rows with a problem are therefore not checked.
    if (problem != Request::Problem::None)
        return;
    QCOMPARE(request.mode(), mode);
    QCOMPARE(request.host, host);
}

void CommandLineTest::helpAndVersionOnlyAsTheWholeCommandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    // The answer is named by a keyword and not by its text, so that the rows don't depend on the
    // wording of the messages.
    QTest::addColumn<QString>("answer");  // "usage", "version", or empty: no answer

    QTest::newRow("help") << QStringList{"--help"} << "usage";
    QTest::newRow("version") << QStringList{"--version"} << "version";
    // Anything more keeps the ordinary meaning of the command line.
    QTest::newRow("version, then a word") << QStringList{"--version", "x"} << "";
    QTest::newRow("a word, then version") << QStringList{"x", "--version"} << "";
    QTest::newRow("help, then a parameter") << QStringList{"--help", "/close"} << "";
    QTest::newRow("a parameter, then help") << QStringList{"/close", "--help"} << "";
    QTest::newRow("help and version") << QStringList{"--help", "--version"} << "";
    QTest::newRow("version twice") << QStringList{"--version", "--version"} << "";
    // One argument that contains a space, unlike the rows above with two arguments. It must match
    // as a whole, so it gets no answer.
    QTest::newRow("help with more in the same argument") << QStringList{"--help x"} << "";
    QTest::newRow("a longer word") << QStringList{"--versions"} << "";
    QTest::newRow("no arguments") << QStringList{} << "";
}

void CommandLineTest::helpAndVersionOnlyAsTheWholeCommandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, answer);

    const Catalogue msg = loadMessages(true);
    const std::optional<QString> text = informationText(arguments, msg);
    if (answer.isEmpty()) {
        // A failure prints the text that should not have come. The value_or lets that message be
        // built when there is no text, too.
        QVERIFY2(!text.has_value(), qPrintable(text.value_or(QString())));
    } else {
        // QVERIFY leaves the slot when it fails, so the next line reads the text only if there is
        // one.
        QVERIFY(text.has_value());
        QCOMPARE(*text, answer == QStringLiteral("usage")
                            ? msg.helpText
                            : QStringLiteral("kestro ") + programVersion());
    }
}

// The position goes in and comes out, counted from one. A token starts one character after it and
// ends before the next slash, and the position then moves to that slash, or to 0 when there is
// none.
void CommandLineTest::nextTokenRestartsAfterTheLastParameter() {
    // Without any "/" the first character is skipped once, then the whole text comes back.
    qint32 position = 1;
    QCOMPARE(getNextToken(position, QStringLiteral("abc"), QStringLiteral("/")),
             QStringLiteral("bc"));
    QCOMPARE(position, 0);
    // From position 0 the token starts at the first character, so the skipped "a" is back. Reading
    // on after a 0 therefore starts over instead of ending.
    QCOMPARE(getNextToken(position, QStringLiteral("abc"), QStringLiteral("/")),
             QStringLiteral("abc"));

    position = 1;
    const QString text = QStringLiteral("/a /b");
    QCOMPARE(getNextToken(position, text, QStringLiteral("/")), QStringLiteral("a"));
    // In "/a /b" the second slash is the fourth character. The space before it lies within the
    // token's range but is removed from the result.
    QCOMPARE(position, 4);
    QCOMPARE(getNextToken(position, text, QStringLiteral("/")), QStringLiteral("b"));
    QCOMPARE(position, 0);
    // Starting over at 0 finds the slash at 1 straight away, with nothing before it. For text that
    // begins with a slash, the call after the last parameter thus gives an empty token.
    QCOMPARE(getNextToken(position, text, QStringLiteral("/")), QString());
}

// Both ends belong to the result: 2 to 4 of "abcdef" is "bcd", three characters, and equal ends
// give one.
void CommandLineTest::getBetweenCountsFromOne_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("expected");
    QTest::newRow("inner") << 2 << 4 << "bcd";
    QTest::newRow("one character") << 3 << 3 << "c";
    // Reversed ends give an empty text instead of an error or swapped ends.
    QTest::newRow("end before start") << 5 << 3 << "";
    // The end is cut to the length of the text: from 5 to 9 only the characters 5 and 6 exist.
    QTest::newRow("past the end") << 5 << 9 << "ef";
}

void CommandLineTest::getBetweenCountsFromOne() {
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, expected);
    QCOMPARE(getBetween(QStringLiteral("abcdef"), start, end), expected);
}

void CommandLineTest::serverPrefixIsTheOtherParameter_data() {
    QTest::addColumn<QString>("commandLine");
    // Keeps a prefix that was not given apart from one that was given but is empty. Both read as
    // empty text, and only this column tells them apart.
    QTest::addColumn<bool>("given");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("usable");  // isAddressPrefix, which the start-up demands
    QTest::newRow("none") << "/server" << false << "" << false;
    QTest::newRow("after") << "/server /192.0.2." << true << "192.0.2." << true;
    // A prefix need not end in a dot to be usable.
    QTest::newRow("before") << "/10.1 /server" << true << "10.1" << true;
    // The lone slash counts as a parameter given, though nothing follows it. A server started this
    // way has a prefix that is not usable, which differs from having none.
    QTest::newRow("empty after") << "/server /" << true << "" << false;
    QTest::newRow("space after") << "/server / " << true << "" << false;
    // Text that is no address prefix is still returned as it was written; serverPrefix reads and
    // isAddressPrefix judges.
    QTest::newRow("a word after") << "/server /x" << true << "x" << false;
    QTest::newRow("a word before") << "/x /server" << true << "x" << false;
    QTest::newRow("spaces trimmed") << "/server /  10.1.  " << true << "10.1." << true;
}

void CommandLineTest::serverPrefixIsTheOtherParameter() {
    QFETCH(QString, commandLine);
    QFETCH(bool, given);
    QFETCH(QString, prefix);
    QFETCH(bool, usable);
    const Request request = parseCommandLine(commandLine);
    // Each row holds the server word, so a change that lets the other parameter win over it fails
    // here first.
    QCOMPARE(request.mode(), Request::Mode::Server);
    const std::optional<QString> read = request.serverPrefix();
    QCOMPARE(read.has_value(), given);
    QCOMPARE(read.value_or(QString()), prefix);
    // The test for a value comes first, so the prefix is read only when there is one. A prefix
    // that was not given counts as not usable.
    QCOMPARE(read && isAddressPrefix(*read), usable);
}

KESTRO_TEST_MAIN(CommandLineTest)
#include "test_command_line.moc"

/*
 * Checks the text that crosses the console in both directions. On the way out, control characters
 * become visible escapes, so that a message cannot break or forge a line; on the way in, the
 * arguments are joined into one command line without leading blanks.
 */
#include "fakes/test_main.h"
#include "platform/console_text.h"
#include "platform/real_system_info.h"

#include <QObject>
#include <QTest>

using namespace kestro;

class ConsoleTextTest : public QObject {
    Q_OBJECT
  private slots:
    void escapesControlCharacters_data();
    void escapesControlCharacters();
    void consoleLineIsOneLine();
    void commandLineLosesLeadingBlanks_data();
    void commandLineLosesLeadingBlanks();
};

void ConsoleTextTest::escapesControlCharacters_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain text") << "upper: Connecting with 'Office'"
                                << "upper: Connecting with 'Office'";
    QTest::newRow("CR and LF") << "ok\rclosed\nclosed"
                               << "ok\\rclosed\\nclosed";
    // The length is passed because the literal would otherwise end at its zero byte.
    QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << "a\\x00b";
    QTest::newRow("tab, escape, unit separator") << "\t\x1b\x1f"
                                                 << "\\t\\x1b\\x1f";
    QTest::newRow("DEL") << "x\x7fy"
                         << "x\\x7fy";
    QTest::newRow("C1 next line") << QString(QChar(0x85)) << "\\x85";
    // These are the two ends of the C1 range; the next row begins its unescaped side with 0xa0.
    QTest::newRow("C1 range ends") << QString(QChar(0x80)) + QChar(0x9f) << "\\x80\\x9f";
    QTest::newRow("Latin-1 letters stay")
        << QString::fromLatin1("\xe4\xa0\xff") << QString::fromLatin1("\xe4\xa0\xff");
    // Doubling keeps the output unambiguous: a typed backslash and n give two backslashes and n, a
    // real line feed gives one.
    QTest::newRow("backslash doubled") << "a\\nb"
                                       << "a\\\\nb";
    QTest::newRow("empty") << ""
                           << "";
}

void ConsoleTextTest::escapesControlCharacters() {
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(escapeControls(text), escaped);
}

void ConsoleTextTest::consoleLineIsOneLine() {
    QString all;
    // Takes in each code from 0 to 255, line feed included, so the single line feed counted below
    // can only be the terminator.
    for (int c = 0; c < 0x100; ++c)
        all += QChar(c);
    const QByteArray line = consoleLine(QStringLiteral("Kestro: ") + all);
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QCOMPARE(line.count('\r'), 0);
    QCOMPARE(line.count('\0'), 0);
    QVERIFY(line.startsWith("Kestro: \\x00\\x01"));
}

void ConsoleTextTest::commandLineLosesLeadingBlanks_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("commandLine");
    QTest::newRow("none") << QStringList{"/close"} << "/close";
    QTest::newRow("empty first argument") << QStringList{"", "/close"} << "/close";
    QTest::newRow("blank arguments") << QStringList{"  ", "\t", "/server"} << "/server";
    // Only the front of the joined text is trimmed. The first argument keeps its trailing blank,
    // and the joining blank follows it, hence two blanks before "/connect".
    QTest::newRow("blanks inside and at the end stay")
        << QStringList{" /192.168.0.1 ", "/connect:\"My Office\" "}
        << "/192.168.0.1  /connect:\"My Office\" ";
    QTest::newRow("nothing at all") << QStringList{} << "";
    // Blank arguments must not leave their joining blanks behind.
    QTest::newRow("only blanks") << QStringList{" ", ""} << "";
}

void ConsoleTextTest::commandLineLosesLeadingBlanks() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, commandLine);
    RealSystemInfo system(arguments);
    QCOMPARE(system.commandLine(), commandLine);
}

KESTRO_TEST_MAIN(ConsoleTextTest)
#include "test_console_text.moc"

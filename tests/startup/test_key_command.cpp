#include "fakes/test_main.h"
#include "platform/key_file.h"
#include "startup/key_command.h"

#include <QObject>
#include <QTemporaryDir>
#include <QTest>

using namespace kestro;

class KeyCommandTest : public QObject {
    Q_OBJECT
  private slots:
    void otherCommandLinesAreNotAnswered_data();
    void otherCommandLinesAreNotAnswered();
    void writesANamedKeyOnce();
    void refusesAnIdentityThatWouldNotReadBack_data();
    void refusesAnIdentityThatWouldNotReadBack();
};

void KeyCommandTest::otherCommandLinesAreNotAnswered_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("no file") << QStringList{"--new-key"};
    QTest::newRow("too many") << QStringList{"--new-key", "a", "b", "c"};
    QTest::newRow("a client") << QStringList{"/192.0.2.1", "/disconnect"};
}

void KeyCommandTest::otherCommandLinesAreNotAnswered() {
    QFETCH(QStringList, arguments);
    QVERIFY(!answerKeyCommand(arguments, loadMessages(true), QStringLiteral("20261213")));
}

void KeyCommandTest::writesANamedKeyOnce() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gateway.key"));
    const std::optional<KeyCommandResult> first = answerKeyCommand(
        {QStringLiteral("--new-key"), path}, loadMessages(true), QStringLiteral("20261213"));
    QVERIFY(first);
    QCOMPARE(first->status, 0);
    QVERIFY2(first->line.startsWith(QStringLiteral("Key 'k20261213' written to ") + path),
             qPrintable(first->line));
    const KeyFileResult read = readKeyFile(path);
    QCOMPARE(int(read.problem), int(KeyFileProblem::None));
    QCOMPARE(read.key->identity, QByteArray("k20261213"));

    const std::optional<KeyCommandResult> again = answerKeyCommand(
        {QStringLiteral("--new-key"), path, QStringLiteral("gw2")}, loadMessages(false), {});
    QVERIFY(again);
    QCOMPARE(again->status, 1);
    QVERIFY2(again->line.startsWith(QString::fromUtf8("Kein Schl\u00fcssel in ") + path),
             qPrintable(again->line));
    QCOMPARE(readKeyFile(path).key->key, read.key->key);
}

void KeyCommandTest::refusesAnIdentityThatWouldNotReadBack_data() {
    QTest::addColumn<QString>("identity");
    QTest::newRow("empty") << QString();
    QTest::newRow("a space") << QStringLiteral("gw 1");
    QTest::newRow("too long") << QString(33, QLatin1Char('i'));
    QTest::newRow("not Latin-1") << QString::fromUtf8("\u0433\u0448");
    QTest::newRow("a line end") << QStringLiteral("gw\n1");
}

void KeyCommandTest::refusesAnIdentityThatWouldNotReadBack() {
    QFETCH(QString, identity);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    const std::optional<KeyCommandResult> result =
        answerKeyCommand({QStringLiteral("--new-key"), path, identity}, loadMessages(true), {});
    QVERIFY(result);
    QCOMPARE(result->status, 1);
    QCOMPARE(result->line, loadMessages(true).txtKeyIdentityBad.arg(identity));
    QVERIFY(!QFile::exists(path));
}

KESTRO_TEST_MAIN(KeyCommandTest)
#include "test_key_command.moc"

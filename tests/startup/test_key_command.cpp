/*
 * Runs the key startup code against real files: answerKeyCommand, which answers --new-key with a
 * status and a line of text, and loadKeys, which turns a list of paths into keys or an error. Keys
 * written by one call are read back by another, through readKeyFile or loadKeys, so writer and
 * reader are held to the same format. The tests that touch files each make their own
 * QTemporaryDir, so they share no state and need no order. Texts are compared in English and
 * German, chosen by the flag of loadMessages.
 */
#include "fakes/test_main.h"
#include "secure/key_file.h"
#include "startup/key_command.h"

#include <QObject>
#include <QTemporaryDir>
#include <QTest>

using namespace kestro;

class KeyCommandTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test finds a test's rows by name: the slot with the suffix _data runs first and fills the
    // table that QFETCH reads, so both names must change together.
    void otherCommandLinesAreNotAnswered_data();
    void otherCommandLinesAreNotAnswered();
    void writesANamedKeyOnce();
    void refusesAnIdentityThatWouldNotReadBack_data();
    void refusesAnIdentityThatWouldNotReadBack();
    void loadsOneOrTwoKeys();
    void refusesUnusableKeyFiles_data();
    void refusesUnusableKeyFiles();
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
    // An empty optional means that the arguments are no key command; a key command that fails is
    // still answered, with status 1.
    QVERIFY(!answerKeyCommand(arguments, loadMessages(true), QStringLiteral("20261213")));
}

void KeyCommandTest::writesANamedKeyOnce() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gateway.key"));
    // Without a third argument the identity is made from the text passed last: "20261213" gives
    // k20261213. Passing it in keeps the result independent of the clock.
    const std::optional<KeyCommandResult> first = answerKeyCommand(
        {QStringLiteral("--new-key"), path}, loadMessages(true), QStringLiteral("20261213"));
    QVERIFY(first);
    QCOMPARE(first->status, 0);
    QVERIFY2(first->line.startsWith(QStringLiteral("Key 'k20261213' written to ") + path),
             qPrintable(first->line));
    const KeyFileResult read = readKeyFile(path);
    QCOMPARE(int(read.problem), int(KeyFileProblem::None));
    QCOMPARE(read.key->identity, QByteArray("k20261213"));

    // The path is taken now, so the command must refuse even though it names another identity.
    const std::optional<KeyCommandResult> again = answerKeyCommand(
        {QStringLiteral("--new-key"), path, QStringLiteral("gw2")}, loadMessages(false), {});
    QVERIFY(again);
    QCOMPARE(again->status, 1);
    QVERIFY2(again->line.startsWith(QString::fromUtf8("Kein Schl\u00fcssel in ") + path),
             qPrintable(again->line));
    // The refused command must leave the first key's bytes in place, or a repeated command would
    // cut off peers that already use that key.
    QCOMPARE(readKeyFile(path).key->key, read.key->key);
}

void KeyCommandTest::refusesAnIdentityThatWouldNotReadBack_data() {
    QTest::addColumn<QString>("identity");
    // The argument is present but empty: it is refused, not replaced by a made-up identity as in
    // writesANamedKeyOnce.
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
    QCOMPARE(result->line, loadMessages(true).badKeyIdentity.arg(identity));
    // A refusal must leave no file behind, since a later command on the same path would then be
    // refused as well.
    QVERIFY(!QFile::exists(path));
}

namespace {

QString writeKey(const QTemporaryDir& dir, const QString& name, const QByteArray& identity) {
    QString path = dir.filePath(name);
    writeNewKeyFile(path, generateKey(identity));
    return path;
}

}  // namespace

void KeyCommandTest::loadsOneOrTwoKeys() {
    QTemporaryDir dir;
    const QString fresh = writeKey(dir, QStringLiteral("new.key"), "k2");
    const QString old = writeKey(dir, QStringLiteral("old.key"), "k1");
    QString error;
    // No files is a valid choice: the result is present and holds no keys, unlike a failed load,
    // which gives no result.
    const auto none = loadKeys({}, loadMessages(true), &error);
    QVERIFY(none && none->empty());
    const auto one = loadKeys({fresh}, loadMessages(true), &error);
    QVERIFY(one && one->size() == 1);
    QCOMPARE(one->front().identity, QByteArray("k2"));
    // While a key changes: the new one first, which a client offers; a server takes both.
    const auto two = loadKeys({fresh, old}, loadMessages(true), &error);
    QVERIFY(two && two->size() == 2);
    QCOMPARE(two->at(0).identity, QByteArray("k2"));
    QCOMPARE(two->at(1).identity, QByteArray("k1"));
    QVERIFY(error.isEmpty());
}

void KeyCommandTest::refusesUnusableKeyFiles_data() {
    QTest::addColumn<QString>("problem");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << "missing" << true << "cannot be read";
    QTest::newRow("missing, German") << "missing" << false << "kann nicht gelesen werden";
    QTest::newRow("open to others") << "0644" << true << "may be read or written by others";
    QTest::newRow("open to the group, German") << "0640" << false << "von anderen gelesen";
    QTest::newRow("malformed") << "malformed" << true << "is not a key file";
    // The first file is good here, yet the load must fail as a whole instead of going on with one
    // key.
    QTest::newRow("a bad second file") << "second" << true << "cannot be read";
}

void KeyCommandTest::refusesUnusableKeyFiles() {
    QFETCH(QString, problem);
    QFETCH(bool, english);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString good = writeKey(dir, QStringLiteral("good.key"), "k1");
    // This path is never created; it serves both "missing" and "second".
    QString file = dir.filePath(QStringLiteral("missing.key"));
    // A problem that begins with 0 is a file mode. The key itself is valid, so the mode alone can
    // cause the refusal.
    if (problem.startsWith(QLatin1Char('0'))) {
        file = writeKey(dir, QStringLiteral("open.key"), "k1");
        QFile::setPermissions(
            file, problem == QLatin1String("0644")
                      ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther
                      : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    } else if (problem == QLatin1String("malformed")) {
        file = dir.filePath(QStringLiteral("bad.key"));
        QFile bad(file);
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("k1 not-hex\n");
        bad.close();
        // Access for the owner alone, so that the content is what gets refused and not the mode
        // the umask happened to leave.
        bad.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    const QStringList files =
        problem == QLatin1String("second") ? QStringList{good, file} : QStringList{file};
    QString error;
    QVERIFY(!loadKeys(files, loadMessages(english), &error));
    QVERIFY2(error.contains(message), qPrintable(error));
}

KESTRO_TEST_MAIN(KeyCommandTest)
#include "test_key_command.moc"

/*
 * Tests the key file from its text form to its rights on disk. Text goes through parseKeyText and
 * back through keyFileText; files go through writeNewKeyFile and readKeyFile in a temporary
 * directory, where mode, owner, size and kind of file decide whether a key comes back. Refusals
 * are checked by their exact reason, since a file can be refused for more than one. The disk tests
 * rely on POSIX modes and ownership.
 */
#include "fakes/test_main.h"
#include "secure/key_file.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using namespace kestro;

namespace {

// 64 digits for 32 bytes. The second half repeats the first with capital letters, so each accepted
// row also shows that both cases are read.
const QByteArray kHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Writes `text` to `path` with `mode`, as a user might have left the file.
bool writeFile(const QString& path, const QByteArray& text, mode_t mode) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    // The mode is set last and by chmod: the umask would alter a mode given at creation, and a
    // file already at 0400 could not be opened for writing by an ordinary user.
    return ::chmod(path.toLocal8Bit().constData(), mode) == 0;
}

}  // namespace

class KeyFileTest : public QObject {
    Q_OBJECT
  private slots:
    void parsesTheKeyLine_data();
    void parsesTheKeyLine();
    void refusesFilesOthersMayKnow_data();
    void refusesFilesOthersMayKnow();
    void newKeyFileIsPrivateAndNeverReplaces();
};

void KeyFileTest::parsesTheKeyLine_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("identity");  // empty: refused

    QTest::newRow("line end") << "gw1 " + kHex + "\n" << QByteArray("gw1");
    QTest::newRow("no line end") << "gw1 " + kHex << QByteArray("gw1");
    QTest::newRow("tab and spaces") << "gw-1.a_b \t  " + kHex + "\n" << QByteArray("gw-1.a_b");
    QTest::newRow("notes around it") << "# office gateway\n\ngw2 " + kHex + "\n# rotated 2026\n"
                                     << QByteArray("gw2");
    // 32 characters is the longest identity accepted; the refused row further down has 33.
    QTest::newRow("longest identity") << QByteArray(32, 'i') + " " + kHex << QByteArray(32, 'i');

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("notes only") << QByteArray("# nothing\n") << QByteArray();
    QTest::newRow("identity too long") << QByteArray(33, 'i') + " " + kHex << QByteArray();
    QTest::newRow("no identity") << " " + kHex << QByteArray();
    QTest::newRow("no blank") << "gw1" + kHex << QByteArray();
    QTest::newRow("key too short") << "gw1 " + kHex.left(62) << QByteArray();
    QTest::newRow("key too long") << "gw1 " + kHex + "00" << QByteArray();
    // Still 64 characters, so a length check alone lets it through. QByteArray::fromHex skips
    // characters that are not hex, so the parser has to refuse them itself.
    QTest::newRow("not hex") << "gw1 " + kHex.left(63) + "g" << QByteArray();
    QTest::newRow("trailing blank") << "gw1 " + kHex + " \n" << QByteArray();
    QTest::newRow("CR line end") << "gw1 " + kHex + "\r\n" << QByteArray();
    // Two valid lines are refused as a whole; the parser does not pick one.
    QTest::newRow("two keys") << "gw1 " + kHex + "\ngw2 " + kHex + "\n" << QByteArray();
    QTest::newRow("identity with a space") << "gw 1 " + kHex << QByteArray();
    // The explicit length keeps the NUL and what follows it; built from the literal alone, the
    // array would end after "g".
    QTest::newRow("NUL in the identity") << QByteArray("g\0w ", 4) + kHex << QByteArray();
}

void KeyFileTest::parsesTheKeyLine() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, identity);
    const std::optional<PresharedKey> key = parseKeyText(text);
    if (identity.isEmpty()) {
        QVERIFY(!key);
        return;
    }
    QVERIFY(key);
    QCOMPARE(key->identity, identity);
    QCOMPARE(key->key, QByteArray::fromHex(kHex));
    // Whatever keyFileText writes must be readable by parseKeyText with the same key bytes.
    QCOMPARE(parseKeyText(keyFileText(*key))->key, key->key);
}

void KeyFileTest::refusesFilesOthersMayKnow_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("text");
    // The enum travels as an int, which Qt Test can store in a column and print without a
    // registered type.
    QTest::addColumn<int>("problem");

    const QByteArray good = "gw1 " + kHex + "\n";
    QTest::newRow("0600") << 0600 << good << int(KeyFileProblem::None);
    QTest::newRow("0400") << 0400 << good << int(KeyFileProblem::None);
    QTest::newRow("group may read") << 0640 << good << int(KeyFileProblem::OpenToOthers);
    QTest::newRow("others may read") << 0604 << good << int(KeyFileProblem::OpenToOthers);
    QTest::newRow("group may write") << 0620 << good << int(KeyFileProblem::OpenToOthers);
    QTest::newRow("malformed") << 0600 << QByteArray("gw1 00\n") << int(KeyFileProblem::Malformed);
    // Parsed, this text would be one long note and so Malformed. Unreadable shows that the size
    // limit applies before the parser sees the text.
    QTest::newRow("too large") << 0600 << QByteArray(5000, '#') << int(KeyFileProblem::Unreadable);
}

void KeyFileTest::refusesFilesOthersMayKnow() {
    QFETCH(int, mode);
    QFETCH(QByteArray, text);
    QFETCH(int, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    QVERIFY(writeFile(path, text, static_cast<mode_t>(mode)));
    const KeyFileResult result = readKeyFile(path);
    QCOMPARE(int(result.problem), problem);
    // A key comes back exactly when there is no problem, so a caller never gets one along with a
    // refusal.
    QCOMPARE(result.key.has_value(), problem == int(KeyFileProblem::None));
}

void KeyFileTest::newKeyFileIsPrivateAndNeverReplaces() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    const PresharedKey key = generateKey("gw1");
    QCOMPARE(key.key.size(), kKeyBytes);
    QVERIFY(generateKey("gw1").key != key.key);
    QCOMPARE(writeNewKeyFile(path, key), 0);
    struct stat info {};
    QCOMPARE(::stat(path.toLocal8Bit().constData(), &info), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be 0600 and nothing
    // more.
    QCOMPARE(info.st_mode & 07777, mode_t{0600});
    const KeyFileResult read = readKeyFile(path);
    QCOMPARE(int(read.problem), int(KeyFileProblem::None));
    QCOMPARE(read.key->identity, QByteArray("gw1"));
    QCOMPARE(read.key->key, key.key);

    // Never over an existing file, nor through a link to somewhere else.
    QCOMPARE(writeNewKeyFile(path, generateKey("gw2")), EEXIST);
    QCOMPARE(readKeyFile(path).key->key, key.key);
    const QString link = dir.filePath(QStringLiteral("link"));
    // The link points at a file that does not exist. An ordinary create would follow it and make
    // that file, so the test checks both the error and that the target is still absent.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), link));
    QCOMPARE(writeNewKeyFile(link, key), EEXIST);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("elsewhere"))));
    QCOMPARE(int(readKeyFile(link).problem), int(KeyFileProblem::Unreadable));
    QCOMPARE(int(readKeyFile(dir.path()).problem), int(KeyFileProblem::Unreadable));

    // A file of another user is refused whatever its mode (only root can make one here).
    if (::geteuid() == 0) {
        // The mode stays 0600 and root could open the file anyway, so NotOwned can only come from
        // the owner check.
        QVERIFY(::chown(path.toLocal8Bit().constData(), 65534, 65534) == 0);
        QCOMPARE(int(readKeyFile(path).problem), int(KeyFileProblem::NotOwned));
    }
}

KESTRO_TEST_MAIN(KeyFileTest)
#include "test_key_file.moc"

/*
 * Checks how separate RealWindowDirectory objects over one directory find windows by title and ask
 * them to close, with real files and Unix domain sockets rather than fakes. Before each test run,
 * init() points directory_ at a path that does not exist yet inside a fresh temporary directory.
 * One object plays the program that owns a window and holds the registration; another, built on
 * the same path, searches and posts the close request. Further tests put dead sockets, plain files
 * or badly protected directories in the way and expect them to be passed over or refused.
 */
#include "fakes/test_main.h"
#include "platform/real_window_directory.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

using namespace kestro;

namespace {

// Begins with the client title "Kestro" used below, so a lookup that matched by prefix would fail
// the exact-title test.
const QString kServerTitle = QStringLiteral("Kestro - Server");

// The name under which a window with `title` would be registered by process `pid`.
QString registrationName(const QString& title, int pid) {
    // Hex digits keep characters such as '/' out of the file name. For the title "Kestro" and pid
    // 0 this gives "4b657374726f.0.0".
    return QString::fromLatin1(title.toUtf8().toHex()) + '.' + QString::number(pid) + ".0";
}

// Leaves a socket file at `path` with nobody listening, as a copy that was killed would.
bool leaveDeadSocket(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array. A name that fills it completely is refused too, because the
    // zeroed byte after the copied name has to remain as its terminator.
    if (name.size() >= int(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // bind() creates the file and close() does not remove it, so the path stays behind without a
    // listener. bind() fails if the path already exists, so a second call for the same path
    // succeeds only after the first file is gone.
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Returns 0 when the path cannot be examined, which cannot be mistaken for the 0700 the caller
// expects.
mode_t permissionsOf(const QString& path) {
    struct stat info {};
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file type bits but keeps set-id and sticky bits, so an exact comparison also
    // notices those.
    return info.st_mode & 07777;
}

}  // namespace

class WindowDirectoryTest : public QObject {
    Q_OBJECT
  private slots:
    void init();

    void findsOnlyTheExactTitle_data();
    void findsOnlyTheExactTitle();
    void closeRequestRunsTheOwnersCallback();
    void destroyedRegistrationIsGone();
    void leftoverFileIsNotAWindow_data();
    void leftoverFileIsNotAWindow();
    void createsAPrivateDirectory();
    void untrustedDirectoryIsRefused_data();
    void untrustedDirectoryIsRefused();

  private:
    // Replacing this in init() deletes the previous run's tree, since QTemporaryDir removes its
    // directory on destruction.
    std::unique_ptr<QTemporaryDir> base_;
    QString directory_;
};

void WindowDirectoryTest::init() {
    base_ = std::make_unique<QTemporaryDir>();
    QVERIFY(base_->isValid());
    directory_ = base_->filePath(QStringLiteral("windows"));
}

void WindowDirectoryTest::findsOnlyTheExactTitle_data() {
    QTest::addColumn<QString>("registered");
    QTest::addColumn<QString>("sought");
    QTest::addColumn<bool>("found");
    QTest::newRow("same title") << kServerTitle << kServerTitle << true;
    QTest::newRow("client title, server sought") << "Kestro" << kServerTitle << false;
    QTest::newRow("server title, client sought") << kServerTitle << "Kestro" << false;
    QTest::newRow("case differs") << kServerTitle << "kestro - server" << false;
    // The dash and the accented letter take several bytes each in UTF-8, so both sides must encode
    // the title alike.
    QTest::newRow("non-ASCII title")
        << QStringLiteral("Kestro – Vérbindung") << QStringLiteral("Kestro – Vérbindung") << true;
}

void WindowDirectoryTest::findsOnlyTheExactTitle() {
    QFETCH(QString, registered);
    QFETCH(QString, sought);
    QFETCH(bool, found);
    RealWindowDirectory owner(directory_);
    // The registration lasts only as long as this object, so it must be kept in a variable while
    // the other side searches.
    const auto registration = owner.registerWindow(registered, [] {});
    QVERIFY(registration);

    RealWindowDirectory other(directory_);
    QCOMPARE(!other.findWindow(sought).isEmpty(), found);
}

void WindowDirectoryTest::closeRequestRunsTheOwnersCallback() {
    RealWindowDirectory owner(directory_);
    int serverCloses = 0;
    int clientCloses = 0;
    const auto server = owner.registerWindow(kServerTitle, [&] { ++serverCloses; });
    const auto client = owner.registerWindow(QStringLiteral("Kestro"), [&] { ++clientCloses; });
    QVERIFY(server && client);

    RealWindowDirectory closer(directory_);
    const QString handle = closer.findWindow(kServerTitle);
    QVERIFY(!handle.isEmpty());
    QVERIFY(closer.postClose(handle));
    // The callback belongs to an object in this same thread, so the test has to keep processing
    // events until it has run; a plain comparison right after postClose() could come too early.
    QTRY_COMPARE_WITH_TIMEOUT(serverCloses, 1, 5000);
    QCOMPARE(clientCloses, 0);
}

void WindowDirectoryTest::destroyedRegistrationIsGone() {
    RealWindowDirectory owner(directory_);
    auto registration = owner.registerWindow(kServerTitle, [] {});
    QVERIFY(registration);
    RealWindowDirectory other(directory_);
    const QString handle = other.findWindow(kServerTitle);
    QVERIFY(!handle.isEmpty());

    registration.reset();
    QVERIFY(other.findWindow(kServerTitle).isEmpty());
    // The handle was valid when found. Posting to it after its owner has gone must report failure,
    // as happens when a window closes between the search and the request.
    QVERIFY(!other.postClose(handle));
}

void WindowDirectoryTest::leftoverFileIsNotAWindow_data() {
    QTest::addColumn<bool>("asSocket");
    QTest::newRow("socket nobody listens on") << true;
    QTest::newRow("plain file") << false;
}

void WindowDirectoryTest::leftoverFileIsNotAWindow() {
    QFETCH(bool, asSocket);
    // Owner-only permissions matter here: a directory open to others is refused as a whole, and
    // the empty search result below would then prove nothing about the leftover.
    QVERIFY(QDir().mkdir(directory_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Process id 0 sorts the leftover before any live registration of the same title.
    const QString leftover = directory_ + '/' + registrationName(kServerTitle, 0);
    if (asSocket) {
        QVERIFY(leaveDeadSocket(leftover));
    } else {
        QFile file(leftover);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    RealWindowDirectory finder(directory_);
    QVERIFY(finder.findWindow(kServerTitle).isEmpty());
    QVERIFY(!finder.postClose(leftover));

    // A live window of that title is found past the leftover and can be closed.
    RealWindowDirectory owner(directory_);
    int closes = 0;
    const auto registration = owner.registerWindow(kServerTitle, [&] { ++closes; });
    QVERIFY(registration);
    // Puts the dead socket back beside the live window. The bind inside succeeds only if the first
    // leftover has been removed by now.
    if (asSocket)
        QVERIFY(leaveDeadSocket(leftover));
    // The finder was built before the live window was registered, so it has to look at the
    // directory afresh on each search.
    const QString handle = finder.findWindow(kServerTitle);
    QVERIFY(!handle.isEmpty());
    QVERIFY(handle != leftover);
    QVERIFY(finder.postClose(handle));
    QTRY_COMPARE_WITH_TIMEOUT(closes, 1, 5000);
}

void WindowDirectoryTest::createsAPrivateDirectory() {
    // Makes sure that the directory seen below was created by the code under test.
    QVERIFY(!QFileInfo::exists(directory_));
    RealWindowDirectory owner(directory_);
    QVERIFY(owner.prepare().trusted());
    const auto registration = owner.registerWindow(kServerTitle, [] {});
    QVERIFY(registration);
    QCOMPARE(permissionsOf(directory_), mode_t(0700));
}

void WindowDirectoryTest::untrustedDirectoryIsRefused_data() {
    QTest::addColumn<QString>("flaw");
    QTest::addColumn<int>("verdict");  // PathFlaw
    QTest::addColumn<int>("mode");
    QTest::newRow("others may enter")
        << "mode 0755" << static_cast<int>(PathFlaw::OpenToOthers) << 0755;
    QTest::newRow("group may enter")
        << "mode 0710" << static_cast<int>(PathFlaw::OpenToOthers) << 0710;
    // The mode stays at 0700, so only the check of the owner can refuse this one.
    QTest::newRow("owned by another user")
        << "foreign owner" << static_cast<int>(PathFlaw::NotOwned) << 0700;
    // The target is a private directory and would pass. The expected 0777 is the mode of the link
    // itself, so the check must not follow it.
    QTest::newRow("symbolic link to a private directory")
        << "symlink" << static_cast<int>(PathFlaw::Link) << 0777;
    QTest::newRow("a file in its place") << "file" << static_cast<int>(PathFlaw::WrongKind) << 0600;
}

void WindowDirectoryTest::untrustedDirectoryIsRefused() {
    QFETCH(QString, flaw);
    QFETCH(int, verdict);
    QFETCH(int, mode);
    // A live window in a directory that is fine at first.
    RealWindowDirectory owner(directory_);
    const auto registration = owner.registerWindow(kServerTitle, [] {});
    QVERIFY(registration);
    // Shows that the window can be found before the flaw is introduced, so that the empty result
    // at the end is due to the flaw.
    QVERIFY(!RealWindowDirectory(directory_).findWindow(kServerTitle).isEmpty());

    QString untrusted = directory_;
    const QByteArray path = QFile::encodeName(directory_);
    if (flaw == "mode 0755") {
        QCOMPARE(chmod(path.constData(), 0755), 0);
    } else if (flaw == "mode 0710") {
        QCOMPARE(chmod(path.constData(), 0710), 0);
    } else if (flaw == "foreign owner") {
        if (geteuid() != 0)
            QSKIP("only root can give a directory to another user");
        QCOMPARE(chown(path.constData(), 65534, 65534), 0);
    } else if (flaw == "symlink") {
        untrusted = base_->filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(directory_, untrusted));
    } else {
        untrusted = base_->filePath(QStringLiteral("file"));
        QFile file(untrusted);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Sets exactly 0600 whatever the umask, leaving the kind of file as the only flaw.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }

    RealWindowDirectory directory(untrusted);
    const PathVerdict found = directory.prepare();
    QCOMPARE(static_cast<int>(found.flaw), verdict);
    QCOMPARE(static_cast<int>(found.mode), mode);
    QVERIFY(directory.findWindow(kServerTitle).isEmpty());
    QVERIFY(!directory.registerWindow(QStringLiteral("Kestro"), [] {}));
}

KESTRO_TEST_MAIN(WindowDirectoryTest)
#include "test_window_directory.moc"

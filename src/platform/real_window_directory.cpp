/*
 * Makes windows findable across processes through one listening local socket per registered
 * window, whose file name starts with the encoded title. Registering and finding both go through
 * prepare() first, and give null or an empty text when the directory is not trusted. A search
 * connects to each matching file to learn whether its owner still listens; the path it returns is
 * the handle that postClose() takes. The request then reaches the owner's accept(), which queues
 * the callback on the event loop.
 */
#include "platform/real_window_directory.h"

#include "platform/path_trust.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace {

constexpr int kConnectTimeoutMs = 1000;
const QByteArray kCloseRequest = "close\n";

QString titlePrefix(const QString& title) {
    // Hex keeps slashes and wildcards out of file names and search patterns. The dot ends the
    // title: "A" gives "41.", which does not match "Ab", "4162.".
    return QString::fromLatin1(title.toUtf8().toHex()) + '.';
}

QString defaultDirectory() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty()) {
        base = QDir::tempPath() + QStringLiteral("/kestro-") + QString::number(getuid());
        return base;
    }
    return base + QStringLiteral("/kestro");
}

class LocalRegistration : public WindowRegistration {
  public:
    LocalRegistration(const QString& path, std::function<void()> onCloseRequest)
        : onCloseRequest_(std::move(onCloseRequest)) {
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        QLocalServer::removeServer(path);  // the caller made sure nothing live answers there
        if (!server_.listen(path))
            return;
        QObject::connect(&server_, &QLocalServer::newConnection, [this] { accept(); });
    }
    ~LocalRegistration() override { server_.close(); }

  private:
    void accept() {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Data may arrive in pieces, so nothing is read before a whole line is there. A probe
            // from answers() sends none and merely disconnects.
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine())
                    return;
                const QByteArray request = socket->readLine();
                socket->disconnectFromServer();
                // The queued call holds its own copy of the callback and is bound to server_, so
                // destroying the registration first drops it.
                if (request == kCloseRequest) {
                    // Close as the user would, from the event loop rather than this slot.
                    QMetaObject::invokeMethod(
                        &server_, [onClose = onCloseRequest_] { onClose(); }, Qt::QueuedConnection);
                }
            });
        }
    }

    QLocalServer server_;
    std::function<void()> onCloseRequest_;
};

// Blocks for up to kConnectTimeoutMs. The probe sends nothing, so a live window sees a connection
// but no request.
bool answers(const QString& path) {
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool live = probe.waitForConnected(kConnectTimeoutMs);
    probe.abort();
    return live;
}

}  // namespace

RealWindowDirectory::RealWindowDirectory() : directory_(defaultDirectory()) {}

RealWindowDirectory::RealWindowDirectory(QString directory) : directory_(std::move(directory)) {}

PathVerdict RealWindowDirectory::prepare() {
    const QByteArray path = QFile::encodeName(directory_);
    // A failed mkdir shows in the verdict: missing, unreachable, or whatever is there.
    mkdir(path.constData(), 0700);
    return judgePath(directory_, TrustRule{PathKind::Folder, 077, true});
}

std::unique_ptr<WindowRegistration> RealWindowDirectory::registerWindow(
    const QString& title, std::function<void()> onCloseRequest) {
    if (!prepare().trusted())
        return nullptr;
    QString path;
    // A name is skipped only while a live socket holds it; a dead file's name is reused, as the
    // registration removes that file before listening. Title "Ab" in process 42 first tries
    // "4162.42.0".
    do {
        path = directory_ + '/' + titlePrefix(title) + QString::number(getpid()) + '.' +
               QString::number(counter_++);
    } while (QFileInfo::exists(path) && answers(path));
    return std::make_unique<LocalRegistration>(path, std::move(onCloseRequest));
}

QString RealWindowDirectory::findWindow(const QString& title) {
    if (!prepare().trusted())
        return {};
    const QDir dir(directory_);
    // QDir::System is needed because Qt lists sockets as system files. With several live windows
    // of one title, the first by name wins.
    const QStringList names =
        dir.entryList({titlePrefix(title) + '*'}, QDir::System | QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QString path = dir.filePath(name);
        if (answers(path))
            return path;
        QFile::remove(path);  // left behind by a copy that ended without closing its window
    }
    return {};
}

bool RealWindowDirectory::postClose(const QString& handle) {
    QLocalSocket socket;
    socket.connectToServer(handle);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    socket.write(kCloseRequest);
    const bool written = socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.waitForDisconnected(kConnectTimeoutMs);
    // True means the request was written, not that the window has closed; the wait for the
    // disconnect does not change the result.
    return written;
}

}  // namespace kestro

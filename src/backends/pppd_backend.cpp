#include "backends/pppd_backend.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <utility>

namespace kestro {

namespace {

constexpr qsizetype kMaxPeerNameBytes = 255;
// Longest interface name the kernel allows (IFNAMSIZ - 1).
constexpr qsizetype kMaxInterfaceBytes = 15;
// A sysfs counter or operstate is a short line; anything longer is not one.
constexpr qint64 kMaxSysfsBytes = 64;
// At shutdown: how long the children get to end after SIGTERM before they are killed.
constexpr int kShutdownGraceMs = 2000;
constexpr int kKilledWaitMs = 1000;

// Interface names come from pppd's output and become a path below the sysfs root.
bool isInterfaceName(const QByteArray& name) {
    if (name.isEmpty() || name.size() > kMaxInterfaceBytes || name == "." || name == "..")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

// Whether `peersDir` is the directory that `call` reads. Compared as canonical paths, so that
// a symbolic link or a spelling with "//" or "/." is recognised; a directory that does not
// exist is no match.
bool isSystemPeersDir(const QString& peersDir, const QString& systemPeersDir) {
    const QString canonical = QFileInfo(peersDir).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(systemPeersDir).canonicalFilePath();
}

// pppd prints each failure as one line of its own, in its log (through logfd, no prefix) or,
// for errors in its options, on standard error after "PROGRAM: "; some are followed by lines of
// advice ("You need to create the /dev/ppp device node by", "\tmknod ..."). A line reports an
// error when it holds one of the words pppd's error messages use; its progress and statistics
// lines hold none of them. The packet traces of the `debug` option ("sent [...]",
// "rcvd [...]") quote the peer's texts and are left out.
const QRegularExpression& errorWords() {
    static const QRegularExpression words(
        QStringLiteral("\\b(couldn't|could not|can't|cannot|unable|fail\\w*|error\\w*|"
                       "unrecogni[sz]ed|invalid|illegal|refus\\w*|denied|lacks|requires?|no|not|"
                       "timeout|timed out|too many)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return words;
}

std::optional<quint64> parseCounter(const QByteArray& text) {
    bool ok = false;
    const quint64 value = text.trimmed().toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

}  // namespace

struct PppdBackend::Stream {
    QByteArray pending;     // the start of a line whose end has not arrived yet
    bool dropping = false;  // inside the overlong rest of a line
};

struct PppdBackend::Line {
    quint32 handle = 0;
    QByteArray entry;
    QProcess* process = nullptr;  // child of processes_, deleted through release()
    quint32 state = ConnState::OpenPort;
    QByteArray interface;
    QString errorText;       // the last line of pppd's that reported an error
    bool listed = true;      // false once hung up
    bool connected = false;  // reached Connected at some time
    Stream out;
    Stream err;
    std::unique_ptr<TimerHandle> killTimer;
};

PppdBackend::Config PppdBackend::configFrom(const QString& peersDir, const QString& program,
                                            const QString& sysfsNet) {
    Config config;
    config.peersDir = peersDir;
    config.program = program;
    config.sysfsNet = sysfsNet;
    if (!config.program.contains(u'/')) {
        const QString found = QStandardPaths::findExecutable(config.program);
        if (!found.isEmpty())
            config.program = found;
    }
    return config;
}

bool PppdBackend::isPeerName(const QString& name) {
    if (name.isEmpty() || name.size() > kMaxPeerNameBytes)
        return false;
    const bool printableLatin1 = std::all_of(name.begin(), name.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x20 && u <= 0x7e) || (u >= 0xa0 && u <= 0xff);
    });
    return printableLatin1 && !name.contains(u'/') && !name.startsWith(u'.') &&
           !name.startsWith(u'-') && !name.endsWith(u'~') &&
           !name.contains(QLatin1StringView(".dpkg-")) &&
           !name.endsWith(QLatin1StringView(".orig"));
}

QList<QByteArray> PppdBackend::listPeers(const QString& dir) {
    // Without QDir::System, FIFOs and devices are left out: pppd would block or misread them.
    const QStringList names =
        QDir(dir).entryList(QDir::Files | QDir::Readable | QDir::Hidden, QDir::Name);
    QList<QByteArray> peers;
    for (const QString& name : names) {
        if (isPeerName(name))
            peers << name.toLatin1();
    }
    return peers;
}

bool PppdBackend::peersDirReadable(const QString& dir) {
    const QFileInfo info(dir);
    return info.isDir() && info.isReadable() && info.isExecutable();
}

bool PppdBackend::programRunnable(const QString& program) {
    const QFileInfo info(program);
    return info.isFile() && info.isExecutable();
}

QString PppdBackend::exitStatusMeaning(int status) {
    switch (status) {
        case 0:
            return QStringLiteral("pppd ended without an error before the connection was up");
        case 1:
            return QStringLiteral("an immediately fatal error occurred");
        case 2:
            return QStringLiteral("an error in the options given to pppd");
        case 3:
            return QStringLiteral("pppd is not setuid-root and the invoking user is not root");
        case 4:
            return QStringLiteral("the kernel does not support PPP");
        case 5:
            return QStringLiteral("pppd was terminated by SIGINT, SIGTERM or SIGHUP");
        case 6:
            return QStringLiteral("the serial port could not be locked");
        case 7:
            return QStringLiteral("the serial port could not be opened");
        case 8:
            return QStringLiteral("the connect script failed");
        case 9:
            return QStringLiteral("the command of the pty option could not be run");
        case 10:
            return QStringLiteral("the PPP negotiation failed");
        case 11:
            return QStringLiteral("the peer failed or refused to authenticate itself");
        case 12:
            return QStringLiteral("the link was terminated because it was idle");
        case 13:
            return QStringLiteral(
                "the link was terminated because the connect time limit was "
                "reached");
        case 14:
            return QStringLiteral("callback was negotiated; an incoming call should arrive");
        case 15:
            return QStringLiteral("the peer is not responding to echo requests");
        case 16:
            return QStringLiteral("the modem hung up");
        case 17:
            return QStringLiteral(
                "the PPP negotiation failed because serial loopback was "
                "detected");
        case 18:
            return QStringLiteral("the init script failed");
        case 19:
            return QStringLiteral("we failed to authenticate ourselves to the peer");
        default:
            return QStringLiteral("an exit status pppd does not document");
    }
}

std::optional<QString> PppdBackend::errorText(const QByteArray& line, const QString& program) {
    QString text = QString::fromLocal8Bit(line).trimmed();
    if (text.startsWith(QLatin1StringView("sent [")) ||
        text.startsWith(QLatin1StringView("rcvd [")) || line.startsWith(' ') ||
        line.startsWith('\t')) {
        return std::nullopt;
    }
    // pppd's name for itself is the path it was started as, or that of the program a wrapper
    // started.
    const qsizetype colon = text.indexOf(QLatin1StringView(": "));
    if (colon > 0) {
        const QString prefix = text.left(colon);
        if (prefix == program || prefix == QLatin1StringView("pppd") ||
            (prefix.endsWith(QLatin1StringView("/pppd")) && !prefix.contains(u' '))) {
            text = text.mid(colon + 2).trimmed();
        }
    }
    if (!errorWords().match(text).hasMatch())
        return std::nullopt;
    return text;
}

namespace {

// Why a child ended: its exit status and pppd's meaning of it, then pppd's last error line.
QString endedReason(int exitCode, QProcess::ExitStatus status, const QString& errorText) {
    QString why = status == QProcess::CrashExit
                      ? QStringLiteral("pppd was ended by a signal")
                      : QStringLiteral("pppd exit status %1: %2")
                            .arg(exitCode)
                            .arg(PppdBackend::exitStatusMeaning(exitCode));
    if (!errorText.isEmpty()) {
        // The sinks of the reason escape control characters; they stay as pppd wrote them here.
        QString quoted = errorText;
        if (quoted.size() > PppdBackend::kMaxQuotedErrorChars)
            quoted = quoted.left(PppdBackend::kMaxQuotedErrorChars) + QStringLiteral("...");
        why += QStringLiteral(" (%1)").arg(quoted);
    }
    return why;
}

}  // namespace

PppdBackend::PppdBackend(TimeService& time, Config config)
    : time_(time), config_(std::move(config)), processes_(std::make_unique<QObject>()) {}

PppdBackend::~PppdBackend() {
    // No child may outlive the server: SIGTERM lets pppd restore the line, SIGKILL follows.
    // This wait blocks, once, at shutdown, when no event is served any more.
    for (const auto& line : lines_) {
        QObject::disconnect(line->process, nullptr, nullptr, nullptr);
        line->killTimer.reset();
        if (line->process->state() != QProcess::NotRunning)
            line->process->terminate();
    }
    const QDeadlineTimer deadline(kShutdownGraceMs);
    for (const auto& line : lines_) {
        if (line->process->state() == QProcess::NotRunning)
            continue;
        if (!line->process->waitForFinished(static_cast<int>(deadline.remainingTime()))) {
            line->process->kill();
            line->process->waitForFinished(kKilledWaitMs);
        }
    }
    lines_.clear();
    processes_.reset();
}

PppdBackend::Line* PppdBackend::listedLine(quint32 handle) {
    for (const auto& line : lines_) {
        if (line->listed && line->handle == handle)
            return line.get();
    }
    return nullptr;
}

QList<QByteArray> PppdBackend::phonebookEntries() {
    return listPeers(config_.peersDir);
}

QList<ConnectionBackend::Connection> PppdBackend::activeConnections() {
    QList<Connection> connections;
    for (const auto& line : lines_) {
        if (line->listed)
            connections << Connection{line->handle, line->entry};
    }
    return connections;
}

QStringList PppdBackend::uplinkInterfaces() {
    QStringList names;
    for (const auto& line : lines_) {
        const QString name = QString::fromLatin1(line->interface);
        if (line->listed && !name.isEmpty() && !names.contains(name))
            names << name;
    }
    return names;
}

std::optional<quint32> PppdBackend::connectionState(quint32 handle) {
    Line* line = listedLine(handle);
    if (line == nullptr)
        return std::nullopt;
    // Real ppp interfaces mostly report "unknown"; "up" is taken when a driver says so.
    if (!line->interface.isEmpty() && line->state < ConnState::Connected &&
        readSysfs(QString::fromLatin1(line->interface), "operstate").value_or(QByteArray()) ==
            "up") {
        line->state = ConnState::Connected;
        line->connected = true;
    }
    return line->state;
}

void PppdBackend::hangUp(quint32 handle) {
    Line* line = listedLine(handle);
    if (line == nullptr)
        return;
    line->listed = false;
    line->process->terminate();
    QProcess* process = line->process;
    line->killTimer = time_.startTimer(kHangUpGraceMs, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });
}

void PppdBackend::dial(const QByteArray& entryName) {
    const QString name = QString::fromLatin1(entryName);
    if (!isPeerName(name) || !listPeers(config_.peersDir).contains(entryName))
        return;
    const bool busy = std::any_of(lines_.cbegin(), lines_.cend(), [&](const auto& line) {
        return line->listed && line->entry == entryName;
    });
    if (busy)
        return;
    failures_.remove(entryName);

    auto owned = std::make_unique<Line>();
    Line& line = *owned;
    line.handle = nextHandle_;
    // Handles are never 0; after 2^32 - 1 dials they would repeat, which no run reaches.
    if (++nextHandle_ == 0)
        nextHandle_ = 1;
    line.entry = entryName;
    line.process = new QProcess(processes_.get());
    QProcess& process = *line.process;
    lines_.push_back(std::move(owned));

    process.setProgram(config_.program);
    process.setArguments(dialArguments(name));
    // Without a device in the peer file pppd would take its standard input as the line.
    process.setStandardInputFile(QProcess::nullDevice());
    // A child started by root gets SIGTERM when the server dies; a setuid pppd drops this.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });

    QObject::connect(&process, &QProcess::started, &process, [this, &line] {
        if (line.state == ConnState::OpenPort) {
            line.state = ConnState::ConnectDevice;
            announceChange();
        }
    });
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this, &line] {
        onOutput(line, line.out, line.process->readAllStandardOutput());
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, [this, &line] {
        onOutput(line, line.err, line.process->readAllStandardError());
    });
    QObject::connect(&process, &QProcess::finished, &process,
                     [this, &line](int exitCode, QProcess::ExitStatus status) {
                         // Output still buffered ends in lines of its own: the last one may lack
                         // its "\n".
                         onOutput(line, line.out, line.process->readAllStandardOutput() + '\n');
                         onOutput(line, line.err, line.process->readAllStandardError() + '\n');
                         onEnded(line, endedReason(exitCode, status, line.errorText));
                     });
    QObject::connect(&process, &QProcess::errorOccurred, &process,
                     [this, &line](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart)
                             return;
                         onEnded(line, QStringLiteral("%1 cannot be started: %2")
                                           .arg(config_.program, line.process->errorString()));
                     });
    process.start();
}

QStringList PppdBackend::dialArguments(const QString& name) const {
    // An argument vector, never a shell; the name is a listed peer's. pppd logs to stderr.
    const QStringList tail{QStringLiteral("nodetach"), QStringLiteral("logfd"),
                           QStringLiteral("2")};
    if (isSystemPeersDir(config_.peersDir, config_.systemPeersDir))
        return QStringList{QStringLiteral("call"), name} + tail;
    // `file` takes the next element whole, so a path that looks like an option is no option.
    return QStringList{QStringLiteral("file"), QDir(config_.peersDir).absoluteFilePath(name)} +
           tail;
}

void PppdBackend::onOutput(Line& line, Stream& stream, const QByteArray& bytes) {
    qsizetype from = 0;
    while (from < bytes.size()) {
        const qsizetype newline = bytes.indexOf('\n', from);
        const qsizetype end = newline < 0 ? bytes.size() : newline;
        if (!stream.dropping) {
            const qsizetype room = kMaxLineBytes - stream.pending.size();
            stream.pending += bytes.mid(from, std::min(end - from, room));
            if (end - from > room)
                stream.dropping = true;
        }
        if (newline < 0)
            break;
        QByteArray text = std::exchange(stream.pending, QByteArray());
        stream.dropping = false;
        if (text.endsWith('\r'))
            text.chop(1);
        onLogLine(line, text);
        from = newline + 1;
    }
}

void PppdBackend::onLogLine(Line& line, const QByteArray& text) {
    const quint32 before = line.state;
    readLogLine(line, text);
    if (line.state != before && line.listed)
        announceChange();
}

void PppdBackend::readLogLine(Line& line, const QByteArray& text) {
    if (auto error = errorText(text, config_.program))
        line.errorText = std::move(*error);
    if (text == "Serial connection established.") {
        line.state = std::max(line.state, ConnState::DeviceConnected);
    } else if (text.startsWith("Using interface ")) {
        const QByteArray name = text.mid(16).trimmed();
        if (isInterfaceName(name))
            line.interface = name;
    } else if (text.startsWith("PAP authentication succeeded") ||
               text.startsWith("CHAP authentication succeeded")) {
        line.state = std::max(line.state, ConnState::Authenticated);
    } else if (text.startsWith("local  IP address ")) {
        if (line.state != ConnState::Disconnected) {
            line.state = ConnState::Connected;
            line.connected = true;
        }
    } else if (text == "Connection terminated.") {
        line.state = ConnState::Disconnected;
    }
}

void PppdBackend::onEnded(Line& line, const QString& failure) {
    // A dial that never came up failed, unless it was hung up on purpose.
    const bool wasListed = line.listed;
    if (line.listed && !line.connected)
        failures_.insert(line.entry, failure);
    release(line);
    if (wasListed)
        announceChange();
}

void PppdBackend::release(Line& line) {
    QProcess* process = line.process;
    QObject::disconnect(process, nullptr, nullptr, nullptr);
    // Called from the process's own signal: it is deleted once that has returned.
    process->deleteLater();
    const auto it = std::find_if(lines_.begin(), lines_.end(),
                                 [&line](const auto& owned) { return owned.get() == &line; });
    if (it != lines_.end())
        lines_.erase(it);
}

std::optional<PppdBackend::ByteCounters> PppdBackend::byteCounters(quint32 handle) {
    const Line* line = listedLine(handle);
    if (line == nullptr)
        return std::nullopt;
    ByteCounters counters;
    if (line->interface.isEmpty())
        return counters;
    const QString interface = QString::fromLatin1(line->interface);
    const auto transmitted = readSysfs(interface, "statistics/tx_bytes");
    const auto received = readSysfs(interface, "statistics/rx_bytes");
    counters.transmitted = transmitted ? parseCounter(*transmitted).value_or(0) : 0;
    counters.received = received ? parseCounter(*received).value_or(0) : 0;
    return counters;
}

std::optional<QString> PppdBackend::takeDialFailure(const QByteArray& entryName) {
    const auto it = failures_.find(entryName);
    if (it == failures_.end())
        return std::nullopt;
    QString failure = *it;
    failures_.erase(it);
    return failure;
}

std::optional<QByteArray> PppdBackend::readSysfs(const QString& interface, const char* file) const {
    QFile f(config_.sysfsNet + u'/' + interface + u'/' + QLatin1StringView(file));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.read(kMaxSysfsBytes).trimmed();
}

}  // namespace kestro

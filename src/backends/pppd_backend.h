#pragma once

#include "backends/connection_backend.h"
#include "platform/time_service.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QObject;

namespace kestro {

// Classic pppd peers as a connection manager. The phonebook is the peers directory; a dial
// runs pppd as a child process: `pppd call NAME nodetach logfd 2` when the peers directory is
// pppd's own (Config::systemPeersDir, the only one `call` reads), else
// `pppd file DIR/NAME nodetach logfd 2`. The connection's state follows pppd's log lines (read
// from both of its output streams) and its interface in sysfs:
//
//   child started (connect script runs)          2   (0 until the process is running)
//   "Serial connection established."             3
//   "Using interface pppN"                       (names the interface; state unchanged)
//   "PAP/CHAP authentication succeeded"          14
//   "local  IP address ..." or operstate "up"    8192
//   "Connection terminated."                     8193
//   the child ended                              leaves the list
//
// A dial whose child ends before the connection was up is a failed dial; its exit status,
// with pppd's documented meaning and the last error line pppd printed, is kept for
// takeDialFailure(). A hang-up sends SIGTERM and,
// when the child has not ended kHangUpGraceMs later, SIGKILL; the connection leaves the list
// at once. Byte counters are <sysfs>/pppN/statistics/{tx,rx}_bytes.
//
// pppd must be runnable by the server's user: root, or a member of the group that may run
// it (Debian: dip). For such a member pppd takes privileged options only from peers read with
// `call`; those of a peer read with `file` it refuses (exit status 2).
class PppdBackend : public ConnectionBackend {
  public:
    struct Config {
        QString peersDir = QStringLiteral("/etc/ppp/peers");
        // The directory that pppd's `call NAME` reads, built into pppd; no setting changes it.
        QString systemPeersDir = QStringLiteral("/etc/ppp/peers");
        QString program = QStringLiteral("/usr/sbin/pppd");
        QString sysfsNet = QStringLiteral("/sys/class/net");
    };

    // Milliseconds between SIGTERM and SIGKILL at a hang-up.
    static constexpr int kHangUpGraceMs = 3000;
    // Longest log line kept; the rest of a longer line is dropped.
    static constexpr qsizetype kMaxLineBytes = 1024;
    // Longest part of pppd's error line quoted in a failure reason, in characters.
    static constexpr qsizetype kMaxQuotedErrorChars = 200;

    // The peers directory, the program and the sysfs root of KESTRO_PPP_PEERS, KESTRO_PPPD
    // and KESTRO_SYSFS_NET. A program given without a "/" is looked up on PATH.
    static Config configFrom(const QString& peersDir, const QString& program,
                             const QString& sysfsNet);

    // Whether pppd would take `name` as a peer and it is one of the phonebook's: not empty, at
    // most 255 bytes, Latin-1 printable characters only, no "/", not hidden (leading "."), no
    // leading "-", and not a backup or package manager leftover ("~", ".dpkg-*", ".orig").
    static bool isPeerName(const QString& name);
    // The usable peers of `dir`: regular, readable files with a peer name, sorted by name, as
    // Latin-1. Empty when the directory cannot be read.
    static QList<QByteArray> listPeers(const QString& dir);
    static bool peersDirReadable(const QString& dir);
    static bool programRunnable(const QString& program);

    // pppd's meaning of an exit status (its manual's EXIT STATUS section).
    static QString exitStatusMeaning(int status);
    // Whether `line`, one line of pppd's output, reports an error; when it does, its text
    // without the "PROGRAM: " that pppd puts before errors in its options. `program` is the
    // path pppd was started as.
    static std::optional<QString> errorText(const QByteArray& line, const QString& program);

    PppdBackend(TimeService& time, Config config);
    ~PppdBackend() override;
    PppdBackend(const PppdBackend&) = delete;
    PppdBackend& operator=(const PppdBackend&) = delete;

    const Config& config() const { return config_; }

    QList<QByteArray> phonebookEntries() override;
    QList<Connection> activeConnections() override;
    std::optional<quint32> connectionState(quint32 handle) override;
    void hangUp(quint32 handle) override;
    void dial(const QByteArray& entryName) override;
    std::optional<ByteCounters> byteCounters(quint32 handle) override;
    std::optional<QString> takeDialFailure(const QByteArray& entryName) override;
    // The pppN of each listed connection whose pppd has named it ("Using interface pppN").
    QStringList uplinkInterfaces() override;

  private:
    struct Line;
    struct Stream;

    Line* listedLine(quint32 handle);
    QStringList dialArguments(const QString& name) const;
    void onOutput(Line& line, Stream& stream, const QByteArray& bytes);
    // Reads one line of pppd's log and announces a change of state it brings.
    void onLogLine(Line& line, const QByteArray& text);
    void readLogLine(Line& line, const QByteArray& text);
    void onEnded(Line& line, const QString& failure);
    void release(Line& line);
    std::optional<QByteArray> readSysfs(const QString& interface, const char* file) const;

    TimeService& time_;
    Config config_;
    std::unique_ptr<QObject> processes_;        // parent of every child's QProcess
    std::vector<std::unique_ptr<Line>> lines_;  // listed ones in the order dialed
    QMap<QByteArray, QString> failures_;        // entry -> why its latest dial failed
    quint32 nextHandle_ = 1;
};

}  // namespace kestro

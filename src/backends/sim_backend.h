#pragma once

#include "backends/connection_backend.h"
#include "platform/time_service.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kestro {

// A simulated connection manager: a phonebook of entries, each with a script that says how a
// connection of that entry behaves after its dialer was launched, like a modem line in real
// time. Time comes from TimeService::monotonicMs().
//
// Phonebook text, one entry per line (a trailing "\r" is ignored; lines that are empty or
// hold only spaces and tabs, and lines beginning with "#", are skipped):
//   NAME
//   NAME<TAB>SCRIPT
//   NAME<TAB>SCRIPT<TAB>RATE
//   NAME<TAB>SCRIPT<TAB>RATE<TAB>INTERFACE
// NAME is taken byte for byte, spaces included. The first of several entries of one name is
// used; the others are skipped with a warning.
//
// SCRIPT: comma-separated steps STATE@MS (spaces around a step are ignored): MS milliseconds
// after the dial the connection is in the decimal connection state STATE. The connection is
// listed from its earliest step on; the step "gone@MS" removes it, and steps after it are
// never reached. Steps are applied in time order; of steps with the same time the last one
// listed wins. "none" means the dialer fails and no connection ever appears. An empty SCRIPT
// is the default script. A step that does not parse is skipped with a warning; a script
// without any usable step behaves like "none".
//
// RATE: bytes per second the connection carries while it is connected (state 8192), half
// transmitted and half received (the odd byte counts as received); default 0. A RATE that
// does not parse counts as 0, with a warning.
//
// INTERFACE: the network interface a listed connection of the entry stands for, which the
// server then treats as the uplink (uplinkInterfaces()); none when absent or empty. It lets a
// test make an interface of its own the uplink without a real dial.
//
// Dialing an entry that is not in the phonebook, or one whose previous dial has neither
// failed nor ended (its connection is pending, listed, or not yet gone), changes nothing:
// one line per entry. Hanging up removes a connection at once. Handles start at 1, are
// unique and never reused.
class SimBackend : public ConnectionBackend {
  public:
    static constexpr const char* kDefaultScript = "0@0,1@150,2@300,3@700,5@1000,14@1400,8192@1800";

    struct Step {
        qint64 atMs = 0;
        quint32 state = 0;
        bool gone = false;
    };
    struct Entry {
        QByteArray name;
        QList<Step> script;  // in time order; empty: the dialer fails
        quint32 bytesPerSecond = 0;
        QString interfaceName;  // empty: no interface of the host
    };

    // The entries "Office" and "Home", both with the default script and no traffic.
    static QByteArray builtInPhonebook();
    // The text of a phonebook file; nullopt when it cannot be read.
    static std::optional<QByteArray> loadPhonebook(const QString& path);
    // The phonebook of the file at `path` (KESTRO_PHONEBOOK), or the built-in one when `path`
    // is empty. A file that cannot be read gives an empty phonebook. Problems are reported on
    // stderr.
    static std::unique_ptr<SimBackend> fromPhonebookFile(TimeService& time, const QString& path);
    // Parses phonebook text; problems are appended to `warnings` when given.
    static QList<Entry> parsePhonebook(const QByteArray& text, QStringList* warnings = nullptr);

    explicit SimBackend(TimeService& time);
    SimBackend(TimeService& time, const QByteArray& phonebookText);

    const QList<Entry>& entries() const { return entries_; }
    const QStringList& warnings() const { return warnings_; }

    QList<QByteArray> phonebookEntries() override;
    QList<Connection> activeConnections() override;
    std::optional<quint32> connectionState(quint32 handle) override;
    void hangUp(quint32 handle) override;
    void dial(const QByteArray& entryName) override;
    std::optional<ByteCounters> byteCounters(quint32 handle) override;
    QStringList uplinkInterfaces() override;

  private:
    struct Line {
        quint32 handle = 0;
        qsizetype entry = 0;  // index into entries_
        qint64 dialedAtMs = 0;
        bool hungUp = false;
    };
    enum class Phase { Pending, Listed, Ended };

    Phase phaseOf(const Line& line, qint64 nowMs) const;
    // The step in force at `elapsedMs` after the dial; null before the first step.
    const Step* stepAt(const Entry& entry, qint64 elapsedMs) const;
    const Line* listedLine(quint32 handle);
    void dropEnded();
    // Arms the timer for the earliest step not yet announced, if any.
    void scheduleAnnouncement();
    void onAnnouncementDue();

    TimeService& time_;
    QList<Entry> entries_;
    QStringList warnings_;
    QList<Line> lines_;  // in the order dialed
    quint32 nextHandle_ = 1;
    std::unique_ptr<TimerHandle> announcementTimer_;
    // Every step due at or before this monotonic time has been announced.
    qint64 announcedUpToMs_ = -1;
    qint64 nextDueMs_ = 0;  // the step the timer is armed for
};

}  // namespace kestro

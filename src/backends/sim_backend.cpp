/*
 * Plays scripted connections against a monotonic clock. The constructor parses the phonebook text
 * once and the entries stay unchanged afterwards, so a line can refer to its entry by index.
 * Dialing stores little more than that index and the dial time; phase, state and byte counts are
 * worked out from the elapsed time whenever they are asked for. Queries about connections first
 * drop the lines that have ended. One timer, armed for the earliest step not yet announced, turns
 * the passing of script steps into change announcements.
 */
#include "backends/sim_backend.h"

#include "backends/connection_backend.h"

#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <limits>
#include <optional>

namespace kestro {

namespace {

// Script times beyond about 31 years are refused; this also keeps all time arithmetic small.
constexpr quint64 kMaxStepMs = 1'000'000'000'000ULL;

// Also true for an empty line, such as the last piece that split() leaves after a final newline.
bool isBlank(const QByteArray& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

QByteArray trimSpaces(const QByteArray& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == ' ')
        ++begin;
    while (end > begin && text.at(end - 1) == ' ')
        --end;
    return text.mid(begin, end - begin);
}

// Plain decimal digits only (no sign, no spaces), at most `max`.
std::optional<quint64> parseDecimal(const QByteArray& text, quint64 max) {
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const quint64 digit = static_cast<quint64>(c - '0');
        // Tested before multiplying, so value can neither wrap nor pass max. With max 4294967295
        // and value 429496729, digit 5 gives a bound of 429496729 and is accepted; digit 6 gives
        // 429496728 and is refused. The unsigned subtraction needs max to be at least 9.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<SimBackend::Step> parseStep(const QByteArray& text) {
    const QByteArray step = trimSpaces(text);
    const qsizetype at = step.indexOf('@');
    // Exactly one '@' is required, so "1@2@3" is refused as a whole.
    if (at < 0 || step.indexOf('@', at + 1) >= 0)
        return std::nullopt;
    const QByteArray what = step.left(at);
    const auto ms = parseDecimal(step.mid(at + 1), kMaxStepMs);
    if (!ms)
        return std::nullopt;
    SimBackend::Step result;
    result.atMs = static_cast<qint64>(*ms);
    // Only the spaces around the whole step were trimmed: "gone @50" does not match here and then
    // fails as a number.
    if (what == "gone") {
        result.gone = true;
        return result;
    }
    const auto state = parseDecimal(what, std::numeric_limits<quint32>::max());
    if (!state)
        return std::nullopt;
    result.state = static_cast<quint32>(*state);
    return result;
}

QList<SimBackend::Step> parseScript(const QByteArray& field, const QByteArray& name,
                                    QStringList* warnings) {
    const QByteArray script = trimSpaces(field);
    // A deliberate failure returns without a warning; a script whose steps all fail to parse gives
    // the same empty list but is reported below.
    if (script == "none")
        return {};
    const auto warn = [&](const QString& text) {
        if (warnings)
            *warnings << QStringLiteral("entry '%1': %2").arg(QString::fromLatin1(name), text);
    };
    QList<SimBackend::Step> steps;
    for (const QByteArray& part :
         (script.isEmpty() ? QByteArray(SimBackend::kDefaultScript) : script).split(',')) {
        if (const auto step = parseStep(part)) {
            steps << *step;
        } else {
            warn(QStringLiteral("step '%1' skipped").arg(QString::fromLatin1(part)));
        }
    }
    // The sort must be stable: stepAt() takes the last step already due, so for "5@100,6@100" the
    // written order has to survive for state 6 to win.
    std::stable_sort(
        steps.begin(), steps.end(),
        [](const SimBackend::Step& a, const SimBackend::Step& b) { return a.atMs < b.atMs; });
    // Nothing follows the end of a connection.
    const auto gone =
        std::find_if(steps.begin(), steps.end(), [](const SimBackend::Step& s) { return s.gone; });
    // The "gone" step itself is kept, because phaseOf() needs it to see that the line has ended.
    if (gone != steps.end())
        steps.erase(gone + 1, steps.end());
    if (steps.isEmpty())
        warn(QStringLiteral("no usable step; the dialer will fail"));
    return steps;
}

}  // namespace

QByteArray SimBackend::builtInPhonebook() {
    return QByteArrayLiteral("Office\nHome\n");
}

std::optional<QByteArray> SimBackend::loadPhonebook(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

std::unique_ptr<SimBackend> SimBackend::fromPhonebookFile(TimeService& time, const QString& path) {
    QByteArray text = builtInPhonebook();
    if (!path.isEmpty()) {
        const auto loaded = loadPhonebook(path);
        if (!loaded) {
            qWarning().noquote() << "kestro: cannot read the phonebook" << path
                                 << "- the phonebook is empty";
        }
        // An unreadable file replaces the built-in text with an empty one, so "Office" and "Home"
        // do not appear in its place.
        text = loaded.value_or(QByteArray());
    }
    auto backend = std::make_unique<SimBackend>(time, text);
    for (const QString& warning : backend->warnings()) {
        qWarning().noquote() << "kestro: phonebook:" << warning;
    }
    return backend;
}

QList<SimBackend::Entry> SimBackend::parsePhonebook(const QByteArray& text, QStringList* warnings) {
    QList<Entry> entries;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype number = 0; number < lines.size(); ++number) {
        QByteArray line = lines.at(number);
        if (line.endsWith('\r'))
            line.chop(1);
        // The '#' counts only as the very first character; with a space before it the line is an
        // entry.
        if (isBlank(line) || line.startsWith('#'))
            continue;
        const auto warn = [&](const QString& what) {
            if (warnings)
                *warnings << QStringLiteral("line %1: %2").arg(number + 1).arg(what);
        };
        const QList<QByteArray> fields = line.split('\t');
        Entry entry;
        entry.name = fields.at(0);
        // Happens when the line begins with a tab, since split() then gives an empty first field.
        if (entry.name.isEmpty()) {
            warn(QStringLiteral("entry without a name skipped"));
            continue;
        }
        if (fields.size() > 4)
            warn(QStringLiteral("fields after the interface ignored"));
        // Checked before the script is parsed, so a skipped duplicate adds no warnings about its
        // steps.
        const bool duplicate = std::any_of(entries.begin(), entries.end(),
                                           [&](const Entry& e) { return e.name == entry.name; });
        if (duplicate) {
            warn(QStringLiteral("second entry '%1' skipped").arg(QString::fromLatin1(entry.name)));
            continue;
        }
        // value(1) gives an empty array when there is no second field, and parseScript() then uses
        // the default script.
        entry.script = parseScript(fields.value(1), entry.name, warnings);
        if (fields.size() > 2) {
            const auto rate =
                parseDecimal(trimSpaces(fields.at(2)), std::numeric_limits<quint32>::max());
            // An empty rate field does not parse either, so leaving it blank to reach the
            // interface field also gives a warning and rate 0.
            if (rate) {
                entry.bytesPerSecond = static_cast<quint32>(*rate);
            } else {
                warn(QStringLiteral("rate '%1' is not a number; 0 used")
                         .arg(QString::fromLatin1(fields.at(2))));
            }
        }
        if (fields.size() > 3)
            entry.interfaceName = QString::fromLatin1(trimSpaces(fields.at(3)));
        entries << entry;
    }
    return entries;
}

SimBackend::SimBackend(TimeService& time) : SimBackend(time, builtInPhonebook()) {}

SimBackend::SimBackend(TimeService& time, const QByteArray& phonebookText) : time_(time) {
    // Parsed in the body, not in the initializer list: entries_ is declared before warnings_,
    // which must already be constructed when its address is filled through.
    entries_ = parsePhonebook(phonebookText, &warnings_);
}

// Relies on the script being in time order and stops at the first step still ahead. With the
// default script, 350 ms after the dial gives the step 2@300; a step is in force from its exact
// time on.
const SimBackend::Step* SimBackend::stepAt(const Entry& entry, qint64 elapsedMs) const {
    const Step* current = nullptr;
    for (const Step& step : entry.script) {
        if (step.atMs > elapsedMs)
            break;
        current = &step;
    }
    return current;
}

// A hang-up overrides the script. Otherwise a line is pending until its first step: with
// "8192@500" it is pending at 499 ms and listed at 500.
SimBackend::Phase SimBackend::phaseOf(const Line& line, qint64 nowMs) const {
    if (line.hungUp)
        return Phase::Ended;
    const Step* step = stepAt(entries_.at(line.entry), nowMs - line.dialedAtMs);
    if (step == nullptr)
        return Phase::Pending;
    return step->gone ? Phase::Ended : Phase::Listed;
}

void SimBackend::dropEnded() {
    const qint64 now = time_.monotonicMs();
    lines_.removeIf([&](const Line& line) { return phaseOf(line, now) == Phase::Ended; });
}

// Gives null for a pending line as well as for an unknown handle. The pointer leads into lines_,
// so it must not be kept across a dial, a hang-up or another dropEnded().
const SimBackend::Line* SimBackend::listedLine(quint32 handle) {
    dropEnded();
    const qint64 now = time_.monotonicMs();
    for (const Line& line : lines_) {
        if (line.handle == handle) {
            return phaseOf(line, now) == Phase::Listed ? &line : nullptr;
        }
    }
    return nullptr;
}

QList<QByteArray> SimBackend::phonebookEntries() {
    QList<QByteArray> names;
    for (const Entry& entry : entries_)
        names << entry.name;
    return names;
}

QList<ConnectionBackend::Connection> SimBackend::activeConnections() {
    dropEnded();
    const qint64 now = time_.monotonicMs();
    QList<Connection> connections;
    for (const Line& line : lines_) {
        if (phaseOf(line, now) == Phase::Listed) {
            connections << Connection{line.handle, entries_.at(line.entry).name};
        }
    }
    return connections;
}

// Goes back from each listed connection to its entry by name, which is unambiguous because the
// parser keeps names unique. Being listed is enough, whatever the state, and an interface shared
// by several entries is reported once.
QStringList SimBackend::uplinkInterfaces() {
    QStringList names;
    for (const Connection& connection : activeConnections()) {
        for (const Entry& entry : std::as_const(entries_)) {
            if (entry.name == connection.entryName && !entry.interfaceName.isEmpty() &&
                !names.contains(entry.interfaceName))
                names << entry.interfaceName;
        }
    }
    return names;
}

std::optional<quint32> SimBackend::connectionState(quint32 handle) {
    const Line* line = listedLine(handle);
    if (line == nullptr)
        return std::nullopt;
    // The line is listed, so its first step has passed and stepAt() does not return null.
    return stepAt(entries_.at(line->entry), time_.monotonicMs() - line->dialedAtMs)->state;
}

void SimBackend::hangUp(quint32 handle) {
    for (Line& line : lines_) {
        if (line.handle == handle)
            line.hungUp = true;
    }
    // Removes the marked line at once; the timer is then armed anew, since the line's remaining
    // steps no longer count.
    dropEnded();
    scheduleAnnouncement();
}

void SimBackend::dial(const QByteArray& entryName) {
    const auto entry = std::find_if(entries_.cbegin(), entries_.cend(),
                                    [&](const Entry& e) { return e.name == entryName; });
    if (entry == entries_.cend() || entry->script.isEmpty())
        return;
    const qsizetype index = entry - entries_.cbegin();
    // Ended lines go first, or a connection that is already gone would block a new dial of its
    // entry.
    dropEnded();
    const bool lineBusy = std::any_of(lines_.cbegin(), lines_.cend(),
                                      [&](const Line& line) { return line.entry == index; });
    if (lineBusy)
        return;
    const qint64 now = time_.monotonicMs();
    lines_ << Line{nextHandle_, index, now, false};
    // Handles are never 0; after 2^32 - 1 dials they would repeat, which no run reaches.
    if (++nextHandle_ == 0)
        nextHandle_ = 1;
    // Its first step may be due at once; it is announced from the event loop, not from here.
    announcedUpToMs_ = std::min(announcedUpToMs_, now - 1);
    // Lowering the mark makes a step at 0 ms count as new: dialed at 5000, it is due at 5000,
    // above the mark of 4999.
    scheduleAnnouncement();
}

// Takes from each line its first step due after the mark, which is its earliest because scripts
// are sorted, and arms the timer for the smallest of these. For a default script dialed at 1000
// with the mark at 1150, that is the step due at 1300.
void SimBackend::scheduleAnnouncement() {
    std::optional<qint64> next;
    for (const Line& line : std::as_const(lines_)) {
        if (line.hungUp)
            continue;
        for (const Step& step : entries_.at(line.entry).script) {
            const qint64 due = line.dialedAtMs + step.atMs;
            if (due > announcedUpToMs_) {
                next = std::min(next.value_or(due), due);
                break;
            }
        }
    }
    if (!next) {
        announcementTimer_.reset();
        return;
    }
    nextDueMs_ = *next;
    const qint64 delay = std::max<qint64>(0, *next - time_.monotonicMs());
    // Steps may lie further ahead than an int of milliseconds, about 24.8 days, can hold. The
    // timer then fires before the step is due, and onAnnouncementDue() arms it again.
    const int delayMs = static_cast<int>(std::min<qint64>(delay, std::numeric_limits<int>::max()));
    announcementTimer_ = time_.startTimer(delayMs, [this] { onAnnouncementDue(); });
}

void SimBackend::onAnnouncementDue() {
    const qint64 now = time_.monotonicMs();
    // A timer may fire a little early; then nothing is due yet and it is armed again.
    const bool due = now >= nextDueMs_;
    if (due)
        announcedUpToMs_ = now;
    // Armed before announcing, so that the mark and timer are already up to date if a listener
    // dials or hangs up in response. Steps passed together share one announcement: firing at 320
    // ms covers steps at 150 and 300.
    scheduleAnnouncement();
    if (due)
        announceChange();
}

// Adds up the time spent in the connected state, over several periods if the script has them:
// "8192@0,5@1000,8192@3000" read at 4000 ms gives 2000 ms.
std::optional<ConnectionBackend::ByteCounters> SimBackend::byteCounters(quint32 handle) {
    const Line* line = listedLine(handle);
    if (line == nullptr)
        return std::nullopt;
    const Entry& entry = entries_.at(line->entry);
    const qint64 elapsed = time_.monotonicMs() - line->dialedAtMs;
    qint64 connectedMs = 0;
    for (qsizetype i = 0; i < entry.script.size(); ++i) {
        const Step& step = entry.script.at(i);
        if (step.atMs > elapsed)
            break;
        // A step lasts until the next one begins, or until now if that is still ahead.
        const qint64 end =
            i + 1 < entry.script.size() ? std::min(entry.script.at(i + 1).atMs, elapsed) : elapsed;
        if (!step.gone && step.state == ConnState::Connected)
            connectedMs += end - step.atMs;
    }
    // Split into whole seconds and the rest so that long connections cannot overflow.
    const quint64 ms = static_cast<quint64>(connectedMs);
    const quint64 rate = entry.bytesPerSecond;
    // For 2500 ms at 1000 bytes per second: 2 * 1000 + 500 * 1000 / 1000 = 2500 bytes.
    const quint64 total = ms / 1000 * rate + ms % 1000 * rate / 1000;
    ByteCounters counters;
    counters.transmitted = total / 2;
    counters.received = total - total / 2;
    return counters;
}

}  // namespace kestro

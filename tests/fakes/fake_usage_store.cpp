/*
 * Keeps usage rows in a map by id and answers the store's calls from it, so that a test can preset
 * or inspect them directly. Each operation asks failing() before it touches a row, so a scripted
 * failure leaves the rows as they were. The call counters rise before that check and so include
 * failed attempts; summarize() has no counter and gives an empty summary.
 */
#include "fakes/fake_usage_store.h"

namespace kestro::testing {

// A later success does not clear lastError_: the last failure's text stays readable.
bool FakeUsageStore::failing() {
    if (!failure)
        return false;
    lastError_ = *failure;
    return true;
}

qint64 FakeUsageStore::addSession(const UsageSession& session) {
    ++addCalls;
    if (failing())
        return 0;
    UsageSession stored = session;
    // The caller's id is ignored. Numbering starts at 1, which keeps 0 free as the failure result.
    stored.id = nextId_++;
    sessions[stored.id] = stored;
    return stored.id;
}

bool FakeUsageStore::updateSessions(const std::vector<UsageSession>& rows) {
    ++updateCalls;
    batchSizes.push_back(rows.size());
    if (failing())
        return false;
    for (const UsageSession& row : rows) {
        const auto it = sessions.find(row.id);
        // An unknown id is skipped, and the call still succeeds.
        if (it == sessions.end())
            continue;
        // Only progress and ending are copied; entry and startMs stay as addSession() stored them.
        UsageSession& stored = it->second;
        stored.bytesSent = row.bytesSent;
        stored.bytesReceived = row.bytesReceived;
        stored.lastSeenMs = row.lastSeenMs;
        stored.endMs = row.endMs;
        stored.ending = row.ending;
        stored.failure = row.failure;
    }
    return true;
}

std::optional<int> FakeUsageStore::closeOpenSessions(UsageEnding ending) {
    ++closeCalls;
    if (failing())
        return std::nullopt;
    int closed = 0;
    for (auto& [id, session] : sessions) {
        // An endMs of 0 marks an open session; it is closed at the time it was last seen.
        if (session.endMs != 0)
            continue;
        session.endMs = session.lastSeenMs;
        session.ending = ending;
        ++closed;
    }
    return closed;
}

std::optional<quint64> FakeUsageStore::entryVolume(const QString& entry, qint64 fromMs,
                                                   qint64 toMs) {
    ++volumeCalls;
    if (failing())
        return std::nullopt;
    quint64 volume = 0;
    for (const auto& [id, session] : sessions) {
        // The range is half open and looks at the start alone: a session begun at toMs is left
        // out, while one begun just before it counts with its whole volume.
        if (session.entry == entry && session.startMs >= fromMs && session.startMs < toMs)
            volume += session.bytesSent + session.bytesReceived;
    }
    return volume;
}

std::optional<UsageSummary> FakeUsageStore::summarize(qint64 /*fromMs*/, qint64 /*toMs*/,
                                                      UsageGrouping /*by*/) {
    if (failing())
        return std::nullopt;
    return UsageSummary{};
}

}  // namespace kestro::testing

/*
 * Plays the connection backend from plain containers: queries read the scripted lists and maps,
 * and commands are recorded before they take effect. A handle counts as known when it has an entry
 * in states, so connections, states and counters have to agree; addConnection fills the first two,
 * and hangUp clears all three unless hangUpRemoves is off.
 */
#include "fakes/fake_dialup.h"

namespace kestro::testing {

void FakeConnectionBackend::addConnection(quint32 handle, const QByteArray& name, quint32 state) {
    connections << Connection{handle, name};
    states[handle] = state;
}

QList<ConnectionBackend::Connection> FakeConnectionBackend::activeConnections() {
    // The hook runs before the list is copied, so a change it makes to connections shows in this
    // same answer.
    if (onActiveConnections)
        onActiveConnections();
    return connections;
}

std::optional<quint32> FakeConnectionBackend::connectionState(quint32 handle) {
    if (!states.contains(handle))
        return std::nullopt;
    return states.value(handle);
}

void FakeConnectionBackend::hangUp(quint32 handle) {
    hangUps << handle;
    if (!hangUpRemoves)
        return;
    connections.removeIf([handle](const Connection& c) { return c.handle == handle; });
    states.remove(handle);
    counters.remove(handle);
}

void FakeConnectionBackend::dial(const QByteArray& entryName) {
    dials << entryName;
    if (onDial)
        onDial(entryName);
}

std::optional<ConnectionBackend::ByteCounters> FakeConnectionBackend::byteCounters(quint32 handle) {
    if (!states.contains(handle) || !counters.contains(handle))
        return std::nullopt;
    return counters.value(handle);
}

std::optional<QString> FakeConnectionBackend::takeDialFailure(const QByteArray& entryName) {
    failureQueries << entryName;
    if (!dialFailures.contains(entryName))
        return std::nullopt;
    return dialFailures.take(entryName);
}

}  // namespace kestro::testing

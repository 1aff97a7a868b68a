#pragma once

#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "core/program.h"
#include "fakes/fake_runtime.h"
#include "server/uplink_server.h"

#include <QByteArray>

namespace kestro::testing {

// The server's operations and state on the fake runtime with the simulated service behind it,
// with no front: what a unit test of the server layer, or of a front, starts from.
struct ServerFixture {
    explicit ServerFixture(const QByteArray& phonebook = SimBackend::builtInPhonebook(),
                           bool english = true)
        : simulated((fake.useSimulation(phonebook), true)) {
        program.isEnglish = english;
        program.msg = loadMessages(english);
    }

    FakeRuntime fake;
    bool simulated;  // the simulation must stand behind the runtime before the program uses it
    Program program{fake.runtime()};
    UplinkServer server{program};
};

}  // namespace kestro::testing

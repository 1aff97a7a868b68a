// The simulated service's phonebook file, and the service running what it describes.
#include "backends/sim_backend.h"
#include "fakes/fake_time_service.h"
#include "fuzz_support.h"

#include <cstdlib>

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ByteReader in(data, size);
    const QByteArray text = in.rest();
    QStringList warnings;
    const QList<SimBackend::Entry> entries = SimBackend::parsePhonebook(text, &warnings);
    for (const SimBackend::Entry& entry : entries) {
        if (entry.name.isEmpty())
            std::abort();
        // Scripts are kept in time order.
        for (qsizetype i = 1; i < entry.script.size(); ++i) {
            if (entry.script[i].atMs < entry.script[i - 1].atMs)
                std::abort();
        }
    }

    // Dial every entry and watch the lines for a simulated minute.
    testing::FakeTimeService time;
    SimBackend sim(time, text);
    for (const QByteArray& name : sim.phonebookEntries())
        sim.dial(name);
    for (int second = 0; second < 60; ++second) {
        for (const ConnectionBackend::Connection& connection : sim.activeConnections()) {
            (void)sim.connectionState(connection.handle);
            (void)sim.byteCounters(connection.handle);
        }
        time.advance(1000);
    }
    for (const ConnectionBackend::Connection& connection : sim.activeConnections())
        sim.hangUp(connection.handle);
    return 0;
}

// The dispatcher as a whole: a sequence of datagrams from arbitrary senders into one copy of
// the program on fakes, a server or a client, on the simulated connection service.
//
// Input: one byte of flags, then up to kMaxDatagrams records of
//   [sender (low 2 bits) and delay (high 6 bits, in quarter seconds)] [length] [bytes...]
// The fake clock only moves while the program waits, so every input ends: the simulated time
// after the last arrival is bounded, and so is the number of datagrams, which bounds nesting.
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "fakes/fake_runtime.h"
#include "fakes/wired_program.h"
#include "fuzz_support.h"
#include "ui/status_window.h"

#include <array>

using namespace kestro;
using namespace kestro::testing;
using namespace kestro::fuzzing;

namespace {

enum Flags : std::uint8_t {
    kClient = 1,         // a connect client, else a server
    kFiltered = 2,       // server with the sender prefix "127.0.0."
    kGerman = 4,         //
    kAutoClose = 8,      // the client's setting
    kBoxPumps = 16,      // an open message box handles events until it is closed
    kDisconnecting = 32  // a disconnect client, its window shown
};

// A server or a client copy, as the flags choose.
struct FuzzedCopy {
    explicit FuzzedCopy(std::uint8_t flags) : simulated((fake.useSimulation(kPhonebook), true)) {
        const bool english = (flags & kGerman) == 0;
        fake.settings.values[QStringLiteral("Kestro/Settings/AutoClose")] =
            (flags & kAutoClose) ? QStringLiteral("1") : QStringLiteral("0");
        if ((flags & kClient) == 0) {
            server = std::make_unique<WiredServer>(fake.runtime());
            if (flags & kFiltered)
                server->serving.ipFilter = QStringLiteral("127.0.0.");
        } else {
            client = std::make_unique<WiredClient>(fake.runtime());
            // The client asked the first sender; the others are strangers to it.
            client->serverIp = kSenders[0];
        }
        Session& copy = session();
        copy.program.isEnglish = english;
        copy.program.msg = loadMessages(english);
        StatusWindow& window = copy.statusWindow();
        if (server)
            window.setTitle(StatusWindow::kServerTitle);
        if (client && (flags & kDisconnecting) != 0) {
            window.setUpperText(copy.program.msg.disconnecting);
            window.showAndFocusOk();
        }
        if (flags & kBoxPumps) {
            fake.messageBox.onShow = [this] { fake.time.waitForEvents(1000); };
        }
        fake.network.bound = true;
    }
    Session& session() {
        if (server)
            return *server;
        return *client;
    }

    FakeRuntime fake;
    bool simulated;  // the simulation must stand behind the runtime before the program uses it
    std::unique_ptr<WiredServer> server;
    std::unique_ptr<WiredClient> client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ensureApplication();
    fuzzing::ByteReader in(data, size);
    FuzzedCopy copy(in.byte());

    qint64 atMs = 0;
    for (int i = 0; i < kMaxDatagrams && !in.atEnd(); ++i) {
        const std::uint8_t route = in.byte();
        const QByteArray datagram = in.bytes(in.byte());
        atMs += (route >> 2) * kDelayUnitMs;
        copy.fake.network.deliver(datagram, kSenders.at(route & 3u), atMs);
    }
    const bool server = copy.server != nullptr;
    try {
        copy.fake.time.runUntilIdle(atMs + kIdleLimitMs);
    } catch (const ProgramEnded&) {
        // "canclos" from its server ends a client; whatever was still running is abandoned, as
        // in the program. Nothing from the network ends a server.
        if (server)
            __builtin_trap();
    }
    // Nor does anything from the network make a server deaf.
    if (server && copy.fake.network.closed)
        __builtin_trap();
    return 0;
}

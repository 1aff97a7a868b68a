// A keyed server on fakes, on the simulated connection service: datagrams from arbitrary
// senders on its two ports. On the secure port they stand for records the DTLS layer has
// already decrypted, one message each, and go to the same dispatcher as on a plain server;
// on the plain port they meet KeyedPlainPort.
//
// What a plain datagram may do: at most one answer, "ready" or the key-required message, no
// heavier than kUnverifiedAnswerFactor times the datagram; nothing sent on the secure port,
// no dial or hang-up, no message box, no end of the program. With kPlainOnly every datagram
// goes to the plain port, and at the end nothing at all has been dialed or sent securely.
//
// Input: one byte of flags, then up to kMaxDatagrams records of
//   [sender (bits 0-1), plain port (bit 2), delay (bits 3-7, in quarter seconds)] [length]
//   [bytes...]
// As in fuzz_dispatcher, the fake clock only moves while the program waits, so every input ends.
#include "backends/sim_backend.h"
#include "core/catalogue.h"
#include "fakes/fake_runtime.h"
#include "fakes/wired_program.h"
#include "fuzz_support.h"
#include "ui/status_window.h"
#include "wire/message_set.h"
#include "wire/return_token.h"

#include <array>

using namespace kestro;
using namespace kestro::testing;
using namespace kestro::fuzzing;

namespace {

enum Flags : std::uint8_t {
    kFiltered = 1,   // the sender prefix "127.0.0."
    kGerman = 2,     //
    kBoxPumps = 4,   // an open message box handles events until it is closed
    kPlainOnly = 8,  // every datagram to the plain port
};

// The lines the simulation lists, as (handle, state): a dial or hang-up changes them.
QList<QPair<quint32, quint32>> linesOf(SimBackend& sim) {
    QList<QPair<quint32, quint32>> lines;
    for (const ConnectionBackend::Connection& connection : sim.activeConnections())
        lines.append({connection.handle, sim.connectionState(connection.handle).value_or(0)});
    return lines;
}

struct KeyedCopy {
    explicit KeyedCopy(std::uint8_t flags)
        : wired((
              fake.useSimulation(kPhonebook),
              fake.runtime().makePlainEndpoint =
                  [this] { return std::make_unique<FakeEndpoint>(plainNetwork); },
              true)),
          program(fake.runtime()) {
        const bool english = (flags & kGerman) == 0;
        program.isEnglish = english;
        program.msg = loadMessages(english);
        if (flags & kFiltered)
            program.serving.ipFilter = QStringLiteral("127.0.0.");
        program.statusWindow().setTitle(StatusWindow::kServerTitle);
        if (flags & kBoxPumps)
            fake.messageBox.onShow = [this] { fake.time.waitForEvents(1000); };
        fake.network.bound = true;
        plainNetwork.bound = true;
    }

    // A datagram to the plain port, `delayMs` from now, checked as it is handled.
    void deliverPlain(const QByteArray& data, const QString& sender, qint64 delayMs) {
        const int index = FakeNetwork::interfaceOf(sender);
        fake.time.post(delayMs, [this, data, sender, index] {
            if (plainNetwork.closed || !plainNetwork.handler)
                return;
            const size_t plainBefore = plainNetwork.sent.size();
            const size_t secureBefore = fake.network.sent.size();
            const size_t boxesBefore = fake.messageBox.shown.size();
            const auto linesBefore = linesOf(fake.simulation());
            plainNetwork.handler(Datagram{data, sender, QString(), index});
            const QByteArray ready = toWire(kReady);
            const QByteArray keyRequired = toWire(kMessagePrefix + program.msg.keyRequired);
            if (plainNetwork.sent.size() > plainBefore + 1)
                __builtin_trap();
            for (size_t i = plainBefore; i < plainNetwork.sent.size(); ++i) {
                const QByteArray& answer = plainNetwork.sent[i].data;
                if ((answer != ready && answer != keyRequired) ||
                    answer.size() > kUnverifiedAnswerFactor * data.size())
                    __builtin_trap();
            }
            if (fake.network.sent.size() != secureBefore ||
                fake.messageBox.shown.size() != boxesBefore ||
                linesOf(fake.simulation()) != linesBefore)
                __builtin_trap();
        });
    }

    FakeRuntime fake;
    FakeNetwork plainNetwork{fake.time};
    bool wired;  // the simulation and the plain port stand behind the runtime before it is used
    WiredServer program;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ensureApplication();
    fuzzing::ByteReader in(data, size);
    const std::uint8_t flags = in.byte();
    KeyedCopy copy(flags);
    const bool plainOnly = (flags & kPlainOnly) != 0;

    qint64 atMs = 0;
    for (int i = 0; i < kMaxDatagrams && !in.atEnd(); ++i) {
        const std::uint8_t route = in.byte();
        const QByteArray datagram = in.bytes(in.byte());
        atMs += (route >> 3) * kDelayUnitMs;
        const QString& sender = kSenders.at(route & 3u);
        if (plainOnly || (route & 4u) != 0)
            copy.deliverPlain(datagram, sender, atMs);
        else
            copy.fake.network.deliver(datagram, sender, atMs);
    }
    try {
        copy.fake.time.runUntilIdle(atMs + kIdleLimitMs);
    } catch (const ProgramEnded&) {
        // Nothing from the network ends a server, on either port.
        __builtin_trap();
    }
    // Nor makes it deaf on either port.
    if (copy.fake.network.closed || copy.plainNetwork.closed)
        __builtin_trap();
    // Plain datagrams alone leave no trace but their answers.
    if (plainOnly &&
        (!copy.fake.network.sent.empty() || !linesOf(copy.fake.simulation()).isEmpty()))
        __builtin_trap();
    return 0;
}

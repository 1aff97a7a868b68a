#pragma once

#include "client/client_dispatcher.h"
#include "client/client_session.h"
#include "core/program.h"
#include "wire/datagram_link.h"
#include "wire/server_dispatcher.h"
#include "wire/server_session.h"

namespace kestro::testing {

// The program-wide values and the datagram link of one copy, as the start-up owns them.
struct LinkedProgram : Program {
    explicit LinkedProgram(Runtime& runtime)
        : Program(runtime), ownLink([&runtime] { return runtime.makeEndpoint(); }) {}
    DatagramLink ownLink;
};

// A server copy: its session with the server's dispatcher on the link, composed as the
// start-up composes it.
struct WiredServer : LinkedProgram, ServerSession {
    explicit WiredServer(Runtime& runtime)
        : LinkedProgram(runtime), ServerSession(static_cast<Program&>(*this), ownLink) {
        ownLink.setHandler(
            [this](const Datagram& datagram) { dispatchServerDatagram(*this, datagram); });
    }

    // The server has had a "ping" to `address` answered just now: that sender's requests are
    // served at once, as those of a client that asked before.
    void heardFrom(const QString& address) {
        const qint64 nowMs = program.rt.time.monotonicMs();
        returnProof.admit(address, {}, nowMs);
        returnProof.answered(address, nowMs);
    }
};

// A client copy: its session with the client's dispatcher on the link.
struct WiredClient : LinkedProgram, ClientSession {
    explicit WiredClient(Runtime& runtime)
        : LinkedProgram(runtime), ClientSession(static_cast<Program&>(*this), ownLink) {
        ownLink.setHandler(
            [this](const Datagram& datagram) { dispatchClientDatagram(*this, datagram); });
    }
};

}  // namespace kestro::testing

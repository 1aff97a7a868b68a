#pragma once

#include "core/program.h"
#include "protocol/dispatcher.h"
#include "protocol/session.h"

namespace kestro::testing {

// The program-wide values and the session of one copy, with the dispatcher handed to the
// endpoint, composed as the start-up composes them.
struct WiredProgram : Program, Session {
    explicit WiredProgram(Runtime& runtime)
        : Program(runtime), Session(static_cast<Program&>(*this)) {
        setDatagramHandler([this](const Datagram& datagram) { dispatchDatagram(*this, datagram); });
    }
};

}  // namespace kestro::testing

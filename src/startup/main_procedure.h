#pragma once

#include <optional>

namespace kestro {

class Session;

// Exit status of a start-up that ends on a fatal message.
constexpr int kExitFailure = 1;

// Seconds the handshake waits for "ready".
constexpr int kHandshakeWaitMs = 2000;

// The start-up of every copy: language, catalogue, command line, handshake, and one of the four
// endings. Returns the exit status when the program ends here, or nullopt when it goes on
// running event-driven (server, connect client, disconnect client).
std::optional<int> runMain(Session& session);

}  // namespace kestro

#pragma once

#include "client/client_session.h"
#include "core/program.h"
#include "wire/datagram_link.h"
#include "wire/server_session.h"

#include <QHostAddress>

#include <functional>
#include <memory>
#include <optional>

namespace kestro {

// Exit status of a start-up that ends on a fatal message.
constexpr int kExitFailure = 1;

// Milliseconds the handshake waits for "ready", for each address of the server.
constexpr int kHandshakeWaitMs = 2000;

// Milliseconds a client waits for the resolver's answer about its server's name; the resolver's
// own time-outs end a lookup well before. A name without an answer by then counts as not found.
constexpr int kNameLookupLimitMs = 30'000;

// One copy as the start-up composes it: the program-wide values, the datagram link it owns and,
// once the command line has chosen the side, the server's or the client's session, with the
// matching dispatcher on the link.
struct Copy {
    explicit Copy(Runtime& runtime);
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    Program program;
    DatagramLink link;

    // What the start-up knows of a client before the command line is read.
    bool headless = false;
    quint16 securePort = 0;  // the secure port of a keyed copy; 0 without a key
    // The local addresses the endpoints bind (KESTRO_BIND; none: every one), for the message
    // of a failed bind.
    std::vector<QHostAddress> bindAddresses;

    // Runs with the server's session as soon as it exists, before its first datagram: the
    // start-up hands it its limits, record and policy here.
    std::function<void(ServerSession&)> composeServer;
    // Runs with either session as soon as it exists.
    std::function<void(Session&)> composeSession;

    std::unique_ptr<ServerSession> server;
    std::unique_ptr<ClientSession> client;

    // The session made, null before (and for the close request, which makes none).
    Session* session();
};

// The start-up of every copy: language, catalogue, command line, the session of the chosen
// side, handshake, and one of the four endings. Returns the exit status when the program ends
// here, or nullopt when it goes on running event-driven (server, connect client, disconnect
// client, watch client).
std::optional<int> runMain(Copy& copy);

}  // namespace kestro

#pragma once

#include "platform/datagram_endpoint.h"

namespace kestro {

class ServerSession;

// The one handler through which every datagram reaches a server. Runs nested inside any handler
// that waits; each activation keeps its own datagram and answers that datagram's sender.
// Requests are served; what only a client should receive is counted and dropped.
void dispatchServerDatagram(ServerSession& session, const Datagram& datagram);

}  // namespace kestro

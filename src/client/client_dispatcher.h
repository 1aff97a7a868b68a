#pragma once

#include "platform/datagram_endpoint.h"

namespace kestro {

class ClientSession;

// The one handler through which every datagram reaches a client. Runs nested inside any handler
// that waits. Results and notices from its server are shown; anything from another sender is
// forged and dropped unread.
void dispatchClientDatagram(ClientSession& session, const Datagram& datagram);

}  // namespace kestro

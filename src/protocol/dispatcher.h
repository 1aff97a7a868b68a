#pragma once

#include "platform/datagram_endpoint.h"

namespace kestro {

class Session;

// The one handler through which every datagram enters, in every mode. Runs nested inside any
// handler that waits; each activation keeps its own datagram and answers that datagram's sender.
void dispatchDatagram(Session& session, const Datagram& datagram);

}  // namespace kestro

#pragma once

#include "platform/termination_signals.h"

namespace kestro {

struct Copy;

// From now on a request to end (SIGTERM, SIGINT, SIGHUP) ends the copy the way a close request
// to its window does: the status window unloads (the auto-close setting is written, the
// endpoint closed, the window's registration and with it its socket file removed), and the
// program ends with status 0. Works in every state, also inside the waits of a running request.
void endOnTerminationRequest(TerminationSignals& requests, Copy& copy);

}  // namespace kestro

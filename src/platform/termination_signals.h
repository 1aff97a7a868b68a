#pragma once

#include <functional>

namespace kestro {

// Requests from outside to end the program: on this host the signals SIGTERM (systemctl stop,
// kill), SIGINT (Ctrl+C) and SIGHUP (the terminal went away).
class TerminationSignals {
  public:
    virtual ~TerminationSignals() = default;

    // From now on every request runs `onRequest` with the signal's number, on the event thread
    // whenever it handles events (also inside the program's waits), never inside a signal
    // handler. Until then a request ends the program as the host's default does.
    virtual void watch(std::function<void(int signal)> onRequest) = 0;
};

}  // namespace kestro

#include "startup/termination.h"

#include "protocol/session.h"
#include "protocol/watch_client.h"

namespace kestro {

void endOnTerminationRequest(TerminationSignals& requests, Session& session) {
    requests.watch([&session](int /*signal*/) {
        // A watch client ends as on Quit, saying "unwatch" first.
        if (session.watchClient) {
            session.watchClient->stop();
            return;
        }
        session.closeStatusWindow();
        // At once, not through the event loop: a wait of a request in progress (the dialing
        // minute, the hang-up countdown) would otherwise hold the end back until it is over.
        session.program.rt.endProgram(0);
    });
}

}  // namespace kestro

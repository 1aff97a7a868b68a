#include "startup/termination.h"

#include "client/watch_client.h"
#include "startup/main_procedure.h"

namespace kestro {

void endOnTerminationRequest(TerminationSignals& requests, Copy& copy) {
    requests.watch([&copy](int /*signal*/) {
        // A watch client ends as on Quit, saying "unwatch" first.
        if (copy.client && copy.client->watchClient) {
            copy.client->watchClient->stop();
            return;
        }
        if (Session* session = copy.session())
            session->closeStatusWindow();
        // At once, not through the event loop: a wait of a request in progress (the dialing
        // minute, the hang-up countdown) would otherwise hold the end back until it is over.
        copy.program.rt.endProgram(0);
    });
}

}  // namespace kestro

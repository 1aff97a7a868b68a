/*
 * Constructor and destructor are defined here, where the types held by the unique_ptr members are
 * complete.
 */
#include "client/client_session.h"

#include "client/client_verdict.h"
#include "client/watch_client.h"

namespace kestro {

ClientSession::ClientSession(Program& p, DatagramLink& l) : Session(p, l) {}

ClientSession::~ClientSession() = default;

}  // namespace kestro

#pragma once

#include "core/catalogue.h"
#include "server/operation_observer.h"

#include <QString>

namespace kestro {

// The words of a refused dial of the dial limits, the backoff or a used-up volume, as every
// front shows them: the datagram front sends them as "message:", the web front as a refusal's
// message. `address` is the requester's.
QString refusalText(const Catalogue& msg, const Refusal& refusal, const QString& address);

}  // namespace kestro

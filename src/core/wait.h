#pragma once

#include "platform/time_service.h"

#include <functional>

namespace kestro {

// Cooperative delay: handles events for `ms` milliseconds of the monotonic clock, then returns;
// the wall clock passing midnight or being set does not shorten or lengthen it. It blocks
// between events; it never spins.
void waitMs(TimeService& time, int ms);

// The same wait that also ends, after an event pass, as soon as `done` answers true.
// Returns the last answer of `done`.
bool waitUntil(TimeService& time, int ms, const std::function<bool()>& done);

}  // namespace kestro

#pragma once

#include "platform/time_service.h"

#include <functional>

namespace kestro {

// Cooperative delay: handles events for about `ms` milliseconds, then returns. Like every wait
// of the program it also ends as soon as the clock has passed midnight (reads less than 2
// seconds, or less than at the start of the wait). It blocks between events; it never spins.
void waitMs(TimeService& time, int ms);

// The same wait that also ends, after an event pass, as soon as `done` answers true.
// Returns the last answer of `done`.
bool waitUntil(TimeService& time, int ms, const std::function<bool()>& done);

}  // namespace kestro

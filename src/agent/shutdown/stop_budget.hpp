// The stop budget: how long the daemon may take, from the first stop signal,
// to end. Calls in progress get the drain budget (part of it); the exit then
// waits for host work still running, and for the background reloads, only
// until the stop budget runs out. Past it the process ends at once: every
// program it runs dies with it (each child is made with a death signal), as
// after a kill of the daemon, which the next start's recovery settles. A
// tenant can hold the work it started (a stopped program of its own, a lock
// on its database): without this bound it would hold the stop.
#pragma once

#include <chrono>

namespace qorin::agent::shutdown {

inline constexpr std::chrono::seconds kStopBudget{40};

// Starts the budget (once; later calls change nothing): a thread that ends
// the process when it runs out, unless the process ends first.
void start_stop_budget(std::chrono::milliseconds budget);

// When the budget runs out; a year from now before it has started.
std::chrono::steady_clock::time_point stop_deadline();

// Logs that the budget ran out and ends the process with status 0 at once,
// abandoning what still runs.
[[noreturn]] void stop_budget_expired();

// Called by an orderly exit that has waited for everything: the budget's
// thread, if it wakes during the exit, ends the process without a word.
void stop_complete();

}  // namespace qorin::agent::shutdown

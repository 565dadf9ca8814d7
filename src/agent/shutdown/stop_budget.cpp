#include "agent/shutdown/stop_budget.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.hpp"

namespace qorin::agent::shutdown {

namespace {

constexpr const char* kBudgetTarget = "qorin_agent::server";

// Trivially destructible, so they stay usable while the exit destroys statics.
std::atomic<std::int64_t> deadline_ticks{0};
std::atomic<std::int64_t> budget_ms{0};
std::atomic<bool> started{false};
std::atomic<bool> complete{false};
std::atomic<bool> expiring{false};

}  // namespace

void start_stop_budget(std::chrono::milliseconds budget) {
  if (started.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  budget_ms.store(budget.count());
  deadline_ticks.store(deadline.time_since_epoch().count());
  try {
    std::thread([deadline] {
      std::this_thread::sleep_until(deadline);
      if (complete.load()) ::_exit(0);
      stop_budget_expired();
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the waits that know the deadline still end there.
  }
}

std::chrono::steady_clock::time_point stop_deadline() {
  if (!started.load()) return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline_ticks.load()));
}

void stop_budget_expired() {
  // One caller ends the process; another waits for it to be gone.
  if (expiring.exchange(true)) {
    for (;;) ::pause();
  }
  log::warn(kBudgetTarget,
            "the stop budget expired: work still running was abandoned and the daemon exits now; the programs it "
            "ran end with it, and what a kill at that step leaves is settled at the next start",
            {{"budget_seconds", std::to_string(budget_ms.load() / 1000)}});
  log::flush();
  ::_exit(0);
}

void stop_complete() { complete.store(true); }

}  // namespace qorin::agent::shutdown

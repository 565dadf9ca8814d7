#include "ops/safe_write/step_hook.hpp"

#include <atomic>

namespace qorin::ops::safe_write {
namespace {
std::atomic<testing::StepHook> g_hook{nullptr};
}

void testing::set_step_hook(StepHook hook) { g_hook.store(hook); }

void detail::reach(testing::Step step, const std::string& target_path) {
  if (testing::StepHook hook = g_hook.load(std::memory_order_relaxed)) hook(step, target_path);
}

}  // namespace qorin::ops::safe_write

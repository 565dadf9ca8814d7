/*
 * Keeps one process-wide hook pointer, loaded once per step so that the pointer tested is the
 * pointer called.
 */
#include "ops/ssl/step_hook.hpp"

#include <atomic>

namespace qorin::ops::ssl {
namespace {
std::atomic<testing::StepHook> g_hook{nullptr};
}  // namespace

void testing::set_step_hook(StepHook hook) { g_hook.store(hook); }

void detail::reach(testing::Step step, const std::string& path) {
  if (testing::StepHook hook = g_hook.load(std::memory_order_relaxed)) hook(step, path);
}

}  // namespace qorin::ops::ssl

/*
 * Keeps two process-wide atomic pointers, one to a hook and one to a table of file calls, which
 * the setters swap and each use reads afresh.
 */
#include "ops/backup/step_hook.hpp"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace qorin::ops::backup {

namespace {
std::atomic<testing::StepHook> g_hook{nullptr};

const testing::FileCalls kRealCalls{::fdatasync, ::fsync, ::renameat};
std::atomic<const testing::FileCalls*> g_calls{&kRealCalls};
}  // namespace

void testing::set_file_calls(const FileCalls* calls) { g_calls.store(calls ? calls : &kRealCalls); }

const testing::FileCalls& detail::file_calls() { return *g_calls.load(std::memory_order_acquire); }

void testing::set_step_hook(StepHook hook) { g_hook.store(hook); }

void detail::reach(testing::Step step, const std::string& path) {
  // One load serves both the test and the call, so a hook removed in between cannot leave a null
  // pointer to call.
  if (testing::StepHook hook = g_hook.load(std::memory_order_relaxed)) hook(step, path);
}

}  // namespace qorin::ops::backup

/*
 * Holds the process-wide test hook and call table in two atomics, which the setters replace and
 * detail::reach and detail::file_calls load on each use.
 */
#include "ops/safe_write/step_hook.hpp"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace qorin::ops::safe_write {
namespace {
std::atomic<testing::StepHook> g_hook{nullptr};

const testing::FileCalls kRealCalls{::fsync, ::renameat, ::unlinkat};
std::atomic<const testing::FileCalls*> g_calls{&kRealCalls};
}  // namespace

void testing::set_step_hook(StepHook hook) { g_hook.store(hook); }

// Null becomes kRealCalls, so g_calls never holds null and file_calls can dereference it
// unchecked.
void testing::set_file_calls(const FileCalls* calls) { g_calls.store(calls ? calls : &kRealCalls); }

void detail::reach(testing::Step step, const std::string& target_path) {
  if (testing::StepHook hook = g_hook.load(std::memory_order_relaxed)) hook(step, target_path);
}

const testing::FileCalls& detail::file_calls() { return *g_calls.load(std::memory_order_acquire); }

}  // namespace qorin::ops::safe_write

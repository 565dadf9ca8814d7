// Points in a write where a test may stop the process, to prove that a crash
// at any of them leaves each target with its complete old or complete new
// bytes, and the system calls that make a write durable, for a test to see
// their order or make one fail. Without a test's hook or calls installed
// (always, outside tests) the steps do nothing and the calls are the real ones.
#pragma once

#include <string>

namespace qorin::ops::safe_write::testing {

enum class Step {
  Staged,         // a temporary file is written and flushed, before its rename
  Swapped,        // a target was renamed into place (or removed), before its directory is flushed
  SwapSynced,     // the directory of a swapped target is flushed, before the commands run
  RestoreStaged,  // a restore's temporary file is flushed, before its rename
  // Only in the noted writes (noted_write.hpp):
  Noted,     // the previous file is kept beside the target and the pending note flushed
  Accepted,  // the validator and the reload accepted the change, before its note goes
  Committed,  // the note is gone (the change is done), before the kept previous file goes
  Restored,   // a refused change's previous state is back, before its note goes
};

using StepHook = void (*)(Step step, const std::string& target_path);

// Installs the hook for the whole process; null removes it.
void set_step_hook(StepHook hook);

// Stand-ins for the calls of the same names, with their signatures and their
// errno contract.
struct FileCalls {
  int (*fsync)(int fd);
  int (*renameat)(int old_dir, const char* old_name, int new_dir, const char* new_name);
  int (*unlinkat)(int dir, const char* name, int flags);
};

// Installs the calls for the whole process; null puts the real ones back.
// `calls` must outlive its installation.
void set_file_calls(const FileCalls* calls);

}  // namespace qorin::ops::safe_write::testing

namespace qorin::ops::safe_write::detail {

void reach(testing::Step step, const std::string& target_path);

// The calls in force: the real ones unless a test installed its own.
const testing::FileCalls& file_calls();

}  // namespace qorin::ops::safe_write::detail

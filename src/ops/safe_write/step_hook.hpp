// Points in a write where a test may stop the process, to prove that a crash
// at any of them leaves each target with its complete old or complete new
// bytes. Without a hook installed (always, outside tests) they do nothing.
#pragma once

#include <string>

namespace qorin::ops::safe_write::testing {

enum class Step {
  Staged,         // a temporary file is written and flushed, before its rename
  Swapped,        // a target was renamed into place, before the commands run
  RestoreStaged,  // a restore's temporary file is flushed, before its rename
};

using StepHook = void (*)(Step step, const std::string& target_path);

// Installs the hook for the whole process; null removes it.
void set_step_hook(StepHook hook);

}  // namespace qorin::ops::safe_write::testing

namespace qorin::ops::safe_write::detail {

void reach(testing::Step step, const std::string& target_path);

}  // namespace qorin::ops::safe_write::detail

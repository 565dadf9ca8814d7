// Points in a creation where a test may stop the process, to prove that a
// crash at any of them never leaves a half-written archive under its final
// name. Without a test's hook (always, outside tests) the steps do nothing.
#pragma once

#include <string>

namespace qorin::ops::backup::testing {

enum class Step {
  ScratchReady,      // the scratch directory is made and checked, before the dumps
  Dumped,            // a database is dumped and checksummed
  Archived,          // the archiver has written the partial file
  Checksummed,       // the partial file is checksummed, before the scratch is removed
  PartialSynced,     // the partial file is verified and synced, before its rename
  Renamed,           // the artifact has its final name, before the directory is synced
  SidecarWritten,    // the sidecar is written and synced, before the directory is synced
};

using StepHook = void (*)(Step step, const std::string& path);

// Installs the hook for the whole process; null removes it.
void set_step_hook(StepHook hook);

}  // namespace qorin::ops::backup::testing

namespace qorin::ops::backup::detail {

void reach(testing::Step step, const std::string& path);

}  // namespace qorin::ops::backup::detail

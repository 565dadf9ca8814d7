// Points in a creation where a test may stop the process, to prove that a
// crash at any of them never leaves a half-written archive under its final
// name, and the calls that make the publication durable, for a test to see
// their order or make one fail. Without a test's hook or calls installed
// (always, outside tests) the steps do nothing and the calls are the real
// ones.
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
  // A restore's durable steps, in their order.
  RestoreScratchReady,  // the scratch directory is made and checked
  StagingExtracted,     // the home tree is extracted into the staging tree
  RollbackReady,        // the rollback directory is made
  PreRestoreDumped,     // a database's present state is dumped (path: its dump)
  Dropped,              // a database is dropped (path: its pre-restore dump)
  Loaded,               // a database is loaded from the backup
  Unwound,              // a database is dropped and reloaded during a rollback
  MarkerWritten,        // the restore marker is in place
  HomeParked,           // the live home is moved to the parked path
  StagingMovedIn,       // the staging tree is the live home
  OwnerSet,             // the restored home has its owner and mode
  ParkedRemoved,        // the parked previous home is removed
  MarkerRemoved,        // the marker is removed, before the scratch is
  // The start-up's.
  RecoveryMarkerRemoved,  // a marker is removed, before the trees it named are
};

using StepHook = void (*)(Step step, const std::string& path);

// Installs the hook for the whole process; null removes it.
void set_step_hook(StepHook hook);

// Stand-ins for the calls of the same names, with their signatures and
// their errno contract.
struct FileCalls {
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  int (*renameat)(int old_dir, const char* old_name, int new_dir, const char* new_name);
};

// Installs the calls for the whole process; null puts the real ones back.
// `calls` must outlive its installation.
void set_file_calls(const FileCalls* calls);

}  // namespace qorin::ops::backup::testing

namespace qorin::ops::backup::detail {

void reach(testing::Step step, const std::string& path);

// The calls in force: the real ones unless a test installed its own.
const testing::FileCalls& file_calls();

}  // namespace qorin::ops::backup::detail

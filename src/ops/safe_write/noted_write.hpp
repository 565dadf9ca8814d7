// Writing and removing one configuration file so that a crash at any step
// is undone at the next start.
//
// write_config keeps the previous bytes only in the process: killed between
// its rename and the validator's answer, it leaves on disk a file nobody
// checked, and when that file is one the validator refuses, every later
// change of the whole tree is refused with it and the server would not
// start again. These variants keep the previous file beside the target (a
// second link under a fresh name, so its bytes, mode and owner stay exactly
// as they were) and write a pending note naming both before the target
// changes. Only once the validator and the reload accepted the change does
// the note go (the change is done), and then the previous file. A refusal
// puts the previous file back with one rename. recover_noted_writes, run at
// start-up before the tree is validated, does the same for every note a
// crash left, so the tree on disk is always one that was accepted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ops/safe_write/config_file.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::safe_write {

// Names of the notes and of the kept previous files beside the targets.
// Neither ends in a configuration suffix, so no include reads them.
inline constexpr std::string_view kPendingNotePrefix = ".qorin-pending-";
inline constexpr std::string_view kKeptPreviousPrefix = ".qorin-previous-";

// write_config (render_validate_swap.hpp) with the previous file kept and
// the change noted until it is accepted. Same contract and errors; a note
// that cannot be written or removed is Flush, and a change accepted but not
// marked done is undone (and the reload run again) rather than reported.
core::Result<void, SafeWriteError> write_config_noted(ConfigHost& host, std::string_view path,
                                                      std::string_view contents,
                                                      const Command& validate,
                                                      const Command& reload);

// write_config_set (write_config_set.hpp) with every member kept and
// noted as write_config_noted keeps one, all noted before the first rename:
// one nginx -t and one reload for the whole set, and a crash before the
// server accepted it leaves a note on every changed member, which start-up
// undoes, so the set is whole old. Once accepted, the notes go in list
// order; a crash among them leaves the members before it new and the rest
// old, each member whole and each one a file the server accepted. A member
// whose undo failed earlier is resolved first, as write_config_noted does.
core::Result<void, SafeWriteError> write_config_set_noted(ConfigHost& host,
                                                          const std::vector<ConfigFile>& files,
                                                          const Command& validate,
                                                          const Command& reload);

// remove_config (remove_config.hpp) with the removed file kept and the
// removal noted until it is accepted.
core::Result<void, SafeWriteError> remove_config_noted(ConfigHost& host, std::string_view path,
                                                       const Command& validate,
                                                       const Command& reload);

// Puts back the previous file of a change of `path` whose undo failed in
// this process or at start-up (its note still pending), and drops the note,
// as the next start would. Until then the file holds a change the server
// never accepted: a write that went ahead would be reverted by the next
// start, and an "already so" answer read from the file would be false.
// write_config_noted and remove_config_noted do this first themselves;
// readers that decide from the file call it before reading. Nothing
// pending is a success. Failure is RollbackFailed, and the note stays.
core::Result<void, SafeWriteError> resolve_failed_undo(std::string_view path);

struct NotedRecovery {
  // Targets (file names in the directory) whose unfinished change was undone.
  std::vector<std::string> undone;
  // Targets whose unfinished change could not be undone: left as found,
  // note and kept file included, for the next start or an operator.
  std::vector<std::string> failed;
  // Kept previous files of finished changes and staged temporary files removed.
  std::size_t leftovers_removed = 0;
};

// For start-up, before anything validates the tree: in `directory`, puts
// the kept previous file back (or removes a new file that had none) for
// every pending note, then removes the notes and what finished changes and
// staged writes left beside the targets. Never fails: a directory that
// cannot be read is left alone. Nothing else may write the directory
// meanwhile.
NotedRecovery recover_noted_writes(const std::filesystem::path& directory);

namespace detail {
// The changes whose undo failed, by target path (as the writer named it):
// the names of their note and kept file beside the target (kept empty when
// the target did not exist before).
struct FailedUndo {
  std::string note;
  std::string kept;
};
void remember_failed_undo(const std::string& path, FailedUndo undo);
std::optional<FailedUndo> failed_undo_of(const std::string& path);
void forget_failed_undo(const std::string& path);
}  // namespace detail

}  // namespace qorin::ops::safe_write

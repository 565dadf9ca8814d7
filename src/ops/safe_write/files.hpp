// File-system steps shared by the writes and their restores.
//
// Every step on a target works relative to one descriptor of the target's
// directory. The directory's own path is trusted (the configuration trees
// are root's); only the final component is looked up at each step, and it
// is never followed: a symbolic link where a target belongs is refused, not
// replaced by a regular file and not written through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/io_error.hpp"
#include "core/process/unique_fd.hpp"
#include "core/result.hpp"

namespace qorin::ops::safe_write::detail {

// A file's complete bytes together with what a re-created copy must carry so
// that, say, a private key never comes back world-readable.
struct FileSnapshot {
  std::string bytes;
  std::uint32_t mode = 0600;  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
};

// Why a target could not be read.
struct ReadFailure {
  bool link = false;  // the target is a symbolic link (`error` is ELOOP)
  core::IoError error;
};

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Which step of staging failed: writing the temporary file (creation, bytes,
// mode or owner) or flushing it or its directory.
struct StageFailure {
  bool flushing = false;
  core::IoError error;
};

// The name prefix of the temporary files a write stages beside its target.
inline constexpr std::string_view kStagePrefix = ".qorin-safe-write-";

// One target: its directory, opened once, and its name in it. Copies share
// the directory descriptor, so a guard keeps working on the directory the
// write used.
class Target {
 public:
  // Opens the parent directory of `path` with O_DIRECTORY | O_NOFOLLOW. A
  // path without a parent directory or without a plain final name ("",
  // "name", "dir/", "dir/..") is invalid input.
  static core::Result<Target, core::IoError> open(std::string_view path);

  // The path as given, for messages and logs.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

  // The file's bytes and attributes, nothing when it does not exist. A link
  // is refused as one; anything else that is not a regular file (a
  // directory, a FIFO, a device) fails without being read, EISDIR for a
  // directory, so it can neither be mistaken for text nor stall the call.
  core::Result<std::optional<FileSnapshot>, ReadFailure> read() const;

  // Creates `prefix` and six random characters (".qorin-safe-write-XXXXXX")
  // beside the target exclusively with mode 0600, writes `bytes`, sets
  // `mode` (and `owner` when given) through the descriptor, flushes the file
  // and then the directory. Returns the new file's name; on failure nothing
  // is left behind.
  core::Result<std::string, StageFailure> stage(std::string_view bytes, std::uint32_t mode,
                                                std::optional<Owner> owner,
                                                std::string_view prefix = kStagePrefix) const;

  // A second name for the target's file, `prefix` and six random
  // characters, beside it (a hard link: the same bytes, mode and owner,
  // whatever later replaces the target). Returns the new name.
  core::Result<std::string, core::IoError> link_beside(std::string_view prefix) const;
  // Removes the entry `name` beside the target; a missing one counts as
  // removed.
  core::Result<void, core::IoError> remove_beside(const std::string& name) const;

  // Renames the staged file (or any other entry beside the target) over the
  // target (an atomic replace).
  core::Result<void, core::IoError> swap_in(const std::string& temp_name) const;
  // Removes the target's entry (never a link's target); a missing entry
  // counts as removed.
  core::Result<void, core::IoError> remove() const;
  // Removes a staged file that will not be swapped in, ignoring failure.
  void discard(const std::string& temp_name) const;
  // Flushes the directory's entries to disk.
  core::Result<void, core::IoError> sync_directory() const;

 private:
  Target(std::string path, std::string name, std::shared_ptr<const core::UniqueFd> dir)
      : path_(std::move(path)), name_(std::move(name)), dir_(std::move(dir)) {}
  int dir() const { return dir_->get(); }

  std::string path_;
  std::string name_;
  std::shared_ptr<const core::UniqueFd> dir_;
};

}  // namespace qorin::ops::safe_write::detail

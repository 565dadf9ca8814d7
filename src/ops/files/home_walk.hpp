// The walks that run inside a child forked as the account, and the reads the
// agent makes as root inside a home: every directory is reached from the
// home one component at a time, relative to its parent's descriptor, without
// following links, and must belong to the account.
//
// Existing directories and the entry to remove are opened with O_PATH: that
// needs no read permission, so an account that set its own directory to
// 0300 or 0311, or its own file to 0 or 0200, can still write below that
// directory or remove that file. Type, owner and link count are checked with
// fstat on that descriptor.
//
// Async-signal-safe: no allocation, no locks, no logging.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/unique_fd.hpp"
#include "core/result.hpp"
#include "core/validation/fs.hpp"
#include "ops/files/files_op_error.hpp"

namespace qorin::ops::files {

// Why a walk stopped, and where: depth 0 is the home itself, depth i the
// i-th name below it.
struct WalkStop {
  enum class Kind {
    // The entry does not exist (ENOENT), and the walk was not asked to make
    // it: nothing is there yet.
    Missing,
    // Anything else: a link, a file, a directory of someone else, a failed
    // call. Never read as "missing".
    Unusable,
  };
  Kind kind;
  std::size_t depth;
};

struct WalkOptions {
  // Make a missing directory on the way (and walk on into it).
  bool make_missing = false;
  // The mode a directory made on the way ends with (set on its descriptor,
  // so the umask plays no part).
  mode_t made_mode = 0755;
  // When 0 or more: the mode the last directory ends with, whether it was
  // made or already there.
  int last_mode = -1;
};

// True when `fd` is a directory owned by `uid`.
bool owned_directory(int fd, uid_t uid) noexcept;

// The plain names of `path` below `home`, for walk_directories; nothing when
// `path` does not lie strictly below `home`, holds a NUL, or takes an empty,
// "." or ".." step (a trailing "/" included).
std::optional<std::vector<std::string>> components_below(const std::string& home,
                                                         const std::string& path);

// Opens `home` (its last component not followed), then each of `names`
// below it, each relative to the one before; every one must be a directory
// owned by `uid`. Returns the descriptor of the last one (O_PATH unless it
// was made or had its mode set here), or where and why the walk stopped.
core::Result<core::UniqueFd, WalkStop> walk_directories(const std::string& home,
                                                        std::span<const std::string> names,
                                                        uid_t uid,
                                                        const WalkOptions& options) noexcept;

// The directory holding the path's last component. With `existing_only` off,
// missing directories on the way are made (0700 while empty, then 0755).
core::Result<core::UniqueFd, FilesOpError> open_parent_directory(
    const std::string& home, const core::validation::RelativePath& path, uid_t uid,
    bool existing_only) noexcept;

// Writes `content` to the new entry `temp_name` in `dir`, sets exactly
// `mode`, syncs, and renames it over `name`, so a reader sees the old file
// or the whole new one, never a part. On failure the temporary entry is
// removed.
core::Result<void, FilesOpError> write_in_directory(int dir, std::string_view temp_name,
                                                    std::string_view name,
                                                    std::string_view content,
                                                    std::uint32_t mode) noexcept;

// Writes `content` to the temporary entry `temp_name` beside the target,
// sets exactly `mode`, syncs, and renames it over the target. On failure the
// temporary entry is removed.
core::Result<void, FilesOpError> write_in_home(const std::string& home,
                                               const core::validation::RelativePath& path,
                                               std::string_view temp_name, std::string_view content,
                                               std::uint32_t mode, uid_t uid) noexcept;

// Removes the path's last component when it is a regular file with a single
// link, owned by the account.
core::Result<void, FilesOpError> remove_in_home(const std::string& home,
                                                const core::validation::RelativePath& path,
                                                uid_t uid) noexcept;

}  // namespace qorin::ops::files

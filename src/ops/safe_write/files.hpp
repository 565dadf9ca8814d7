// File-system steps shared by the writes and their restores.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/io_error.hpp"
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

// The file's bytes and attributes, nothing when it does not exist.
core::Result<std::optional<FileSnapshot>, core::IoError> read_snapshot(const std::string& path);
// The file's bytes, nothing when it does not exist.
core::Result<std::optional<std::string>, core::IoError> read_bytes(const std::string& path);

// The directory a target lives in; nothing for a path without one.
std::optional<std::string> parent_directory(std::string_view path);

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

// Creates ".qorin-safe-write-XXXXXX" in `directory` exclusively with mode
// 0600, writes `bytes`, sets `mode` (and `owner` when given) through the
// descriptor, flushes the file and then the directory. Returns the temporary
// file's path; on failure nothing is left behind.
core::Result<std::string, StageFailure> stage_temp_file(const std::string& directory,
                                                        std::string_view bytes, std::uint32_t mode,
                                                        std::optional<Owner> owner);

// rename(2); the error when it fails.
core::Result<void, core::IoError> rename_over(const std::string& from, const std::string& to);
// unlink(2); a missing file counts as removed.
core::Result<void, core::IoError> remove_file(const std::string& path);
// Flushes a directory's entries, ignoring failure (used after a completed swap).
void sync_directory_quietly(const std::string& directory);

}  // namespace qorin::ops::safe_write::detail

// Reads a backup's sidecar into its state. Never fails: whatever cannot be
// read is an unreadable state.
#pragma once

#include <cstddef>
#include <filesystem>

#include "ops/backup/model/backup_state.hpp"

namespace qorin::ops::backup {

// The most a sidecar may hold, in bytes.
inline constexpr std::size_t kMaxSidecarBytes = 16 * 1024 * 1024;

// Corrupt when the file cannot be read (only a regular file is read, see
// regular_file.hpp), is not UTF-8 or breaks the record rules (see
// backup_json.hpp); UnknownVersion with the number found when its version
// is not 1 (0 when it has none); otherwise the state it records. Its
// `backup_id` is not compared with anything.
BackupState read_sidecar(const std::filesystem::path& path);

}  // namespace qorin::ops::backup

// The SHA-256 of a whole file, read once in 64 KiB blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

struct FileChecksum {
  // 64 lower-case hexadecimal digits.
  std::string sha256;
  // The bytes read.
  std::uint64_t bytes = 0;

  bool operator==(const FileChecksum&) const = default;
};

// Only a regular file is read (see regular_file.hpp); a symbolic link, FIFO
// or device, a file that cannot be opened, or a read error is
// ChecksumUnreadable.
core::Result<FileChecksum, BackupError> checksum_file(const std::filesystem::path& path);

}  // namespace qorin::ops::backup

// A backup whose sidecar reads: the manifest inside its archive and the
// archive file's size and checksum.
#pragma once

#include <cstdint>
#include <string>

#include "ops/backup/model/backup_manifest.hpp"

namespace qorin::ops::backup {

struct ReadableBackup {
  BackupManifest manifest;
  std::uint64_t artifact_bytes = 0;
  // The SHA-256 of the whole artifact file, 64 lower-case hexadecimal digits.
  std::string artifact_sha256;

  bool operator==(const ReadableBackup&) const = default;
};

}  // namespace qorin::ops::backup

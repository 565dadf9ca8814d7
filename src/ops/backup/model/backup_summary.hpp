// The content of a sidecar ("<id>.meta.json" beside the archive): the id,
// the format version and the state. The listing builds one per artifact.
#pragma once

#include <cstdint>
#include <string>

#include "ops/backup/model/backup_state.hpp"

namespace qorin::ops::backup {

struct BackupSummary {
  std::string backup_id;
  std::uint32_t version = kFormatVersion;
  BackupState state;

  bool operator==(const BackupSummary&) const = default;
};

}  // namespace qorin::ops::backup

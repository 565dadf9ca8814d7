// Where a creation reports how far it has come.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorin::ops::backup {

enum class BackupStage : std::uint8_t {
  DumpingDatabases = 0,
  ArchivingFiles = 1,
  Uploading = 2,  // never reported by a local creation
};

// "dumping_databases", "archiving_files", "uploading".
std::string_view stage_text(BackupStage stage);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Takes one report (`percent` 0 to 100). Never blocks and never fails: a
  // sink that cannot pass a report on drops it.
  virtual void report(BackupStage stage, std::uint32_t percent) = 0;
};

}  // namespace qorin::ops::backup

// Where a restore reports how far it has come.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorin::ops::backup {

enum class RestoreStage : std::uint8_t {
  Verifying = 0,
  Downloading = 1,  // never reported by a local restore
  RestoringDatabases = 2,
  RestoringFiles = 3,
  Finalising = 4,
};

// "verifying", "downloading", "restoring_databases", "restoring_files",
// "finalising".
std::string_view restore_stage_text(RestoreStage stage);

class RestoreSink {
 public:
  virtual ~RestoreSink() = default;
  // Never blocks and never fails: a sink that cannot pass a report on drops it.
  virtual void report(RestoreStage stage, std::uint32_t percent) = 0;
};

// What a successful restore did. Both counts are the number of selected
// databases; home_restored is always true.
struct RestoreOutcome {
  std::uint32_t databases_restored = 0;
  std::uint32_t databases_selected = 0;
  bool home_restored = false;

  bool operator==(const RestoreOutcome&) const = default;
};

}  // namespace qorin::ops::backup

/*
 * Maps each restore stage to its fixed text. The switch has no default: a value outside the
 * enumeration, such as 9, leaves it and reads as "verifying".
 */
#include "ops/backup/model/restore_sink.hpp"

namespace qorin::ops::backup {

std::string_view restore_stage_text(RestoreStage stage) {
  switch (stage) {
    case RestoreStage::Verifying:
      return "verifying";
    case RestoreStage::Downloading:
      return "downloading";
    case RestoreStage::RestoringDatabases:
      return "restoring_databases";
    case RestoreStage::RestoringFiles:
      return "restoring_files";
    case RestoreStage::Finalising:
      return "finalising";
  }
  return "verifying";
}

}  // namespace qorin::ops::backup

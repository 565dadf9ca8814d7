/*
 * Maps each creation stage to its fixed text; a value outside the enumeration leaves the switch
 * and reads as "uploading".
 */
#include "ops/backup/model/progress_sink.hpp"

namespace qorin::ops::backup {

std::string_view stage_text(BackupStage stage) {
  switch (stage) {
    case BackupStage::DumpingDatabases:
      return "dumping_databases";
    case BackupStage::ArchivingFiles:
      return "archiving_files";
    case BackupStage::Uploading:
      return "uploading";
  }
  return "uploading";
}

}  // namespace qorin::ops::backup

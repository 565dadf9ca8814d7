// Extracts the dumps of an archive as root and checks each against the
// checksum its manifest recorded.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/model/manifest_database.hpp"

namespace qorin::ops::backup {

using SelectedDatabase = std::pair<core::validation::DatabaseName, ManifestDatabase>;

// `directory`/databases/<name>.sql
std::filesystem::path extracted_dump_path(const std::filesystem::path& directory,
                                          const core::validation::DatabaseName& database);

// Extracts "databases" into `directory` (host errors pass through), then
// checksums each listed dump in order (checksum errors pass through): a
// digest that differs from the recorded one is DumpChecksumMismatch with
// the database's name. Sizes are not compared. An empty list runs nothing:
// the archive was read whole by the checks before this, so the pass could
// only make an empty directory.
BackupResult<void> extract_databases_as_root(const BackupHost& host,
                                             const std::filesystem::path& archive,
                                             const std::filesystem::path& directory,
                                             const std::vector<SelectedDatabase>& databases);

}  // namespace qorin::ops::backup

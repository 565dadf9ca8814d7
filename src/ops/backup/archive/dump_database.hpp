// Dumps one database into scratch and records it for the manifest.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/model/manifest_database.hpp"

namespace qorin::ops::backup {

// Dumps `database` into `directory`/<name>.sql through the host, then
// checksums the file. A dump larger than `ceiling` bytes is
// DumpOverCeiling (exactly `ceiling` passes). Host and checksum errors pass
// through unchanged; the dump file stays for the caller to remove.
BackupResult<ManifestDatabase> dump_database(const BackupHost& host,
                                             const core::validation::DatabaseName& database,
                                             const std::filesystem::path& directory,
                                             std::uint64_t ceiling);

}  // namespace qorin::ops::backup

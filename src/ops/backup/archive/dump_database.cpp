/*
 * Has the host write one database's dump, then reads the file back for its digest and size and
 * returns them as a manifest entry. The ceiling is compared last, with the bytes counted, so an
 * oversized dump has been read in full by then.
 */
#include "ops/backup/archive/dump_database.hpp"

#include "ops/backup/archive/checksum_file.hpp"

namespace qorin::ops::backup {

BackupResult<ManifestDatabase> dump_database(const BackupHost& host,
                                             const core::validation::DatabaseName& database,
                                             const std::filesystem::path& directory,
                                             std::uint64_t ceiling) {
  const std::filesystem::path dump_path = directory / (database.str() + ".sql");
  // The size the host reports is not used: the checksum reads the bytes
  // themselves.
  auto dumped = host.dump_database(database, dump_path);
  if (!dumped) return core::Err{std::move(dumped).error()};
  auto sum = checksum_file(dump_path);
  if (!sum) return core::Err{std::move(sum).error()};
  // With a ceiling of 1000, a dump of 1001 bytes fails and the error carries both numbers.
  if (sum->bytes > ceiling) return core::Err{BackupError::dump_over_ceiling(ceiling, sum->bytes)};
  return ManifestDatabase{database.str(), sum->bytes, std::move(sum->sha256)};
}

}  // namespace qorin::ops::backup

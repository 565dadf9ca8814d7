#include "ops/backup/archive/extract_databases_as_root.hpp"

#include "ops/backup/archive/checksum_file.hpp"

namespace qorin::ops::backup {

std::filesystem::path extracted_dump_path(const std::filesystem::path& directory,
                                          const core::validation::DatabaseName& database) {
  return directory / "databases" / (database.str() + ".sql");
}

BackupResult<void> extract_databases_as_root(const BackupHost& host,
                                             const std::filesystem::path& archive,
                                             const std::filesystem::path& directory,
                                             const std::vector<SelectedDatabase>& databases) {
  // With nothing selected no dump would be used: the archiver's pass over
  // the whole archive (as long as the home's own extraction) is skipped.
  if (databases.empty()) return core::Unit{};
  QORIN_TRY_VOID(host.extract(ExtractSpec{archive, directory, ExtractMembers::databases()}));
  for (const auto& [name, recorded] : databases) {
    auto sum = checksum_file(extracted_dump_path(directory, name));
    if (!sum) return core::Err{std::move(sum).error()};
    if (sum->sha256 != recorded.sha256) {
      return core::Err{BackupError::dump_checksum_mismatch(name.str())};
    }
  }
  return core::Unit{};
}

}  // namespace qorin::ops::backup

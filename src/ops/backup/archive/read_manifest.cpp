/*
 * Takes the manifest out of an archive and returns it only once it has been read, parsed and
 * matched against the supported version and the expected account. Each step needs the one before
 * it, and the first failure ends the call.
 */
#include "ops/backup/archive/read_manifest.hpp"

#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/regular_file.hpp"

namespace qorin::ops::backup {

BackupResult<BackupManifest> read_manifest(const BackupHost& host,
                                           const std::filesystem::path& archive,
                                           const std::filesystem::path& directory,
                                           const core::validation::AccountName& account) {
  QORIN_TRY_VOID(host.extract(ExtractSpec{archive, directory, ExtractMembers::manifest()}));
  auto bytes = read_regular_file(directory / "manifest.json", kMaxManifestBytes);
  if (!bytes) return core::Err{BackupError(BackupError::Kind::ManifestFailed)};
  auto manifest = parse_manifest(*bytes);
  // Reading and parsing failures give the same error, so a caller cannot tell an unreadable file
  // from malformed text.
  if (!manifest) return core::Err{BackupError(BackupError::Kind::ManifestFailed)};
  if (manifest->version != kFormatVersion) {
    return core::Err{BackupError(BackupError::Kind::UnsupportedManifestVersion)};
  }
  if (manifest->account != account.as_str()) {
    return core::Err{BackupError(BackupError::Kind::ForeignAccount)};
  }
  return std::move(*manifest);
}

}  // namespace qorin::ops::backup

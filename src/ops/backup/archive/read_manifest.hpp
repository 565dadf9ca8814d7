// Reads the manifest back out of an archive.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/model/backup_manifest.hpp"

namespace qorin::ops::backup {

// The most a manifest may hold, in bytes: far above the largest this agent
// writes (a few hundred bytes per database).
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Extracts "manifest.json" into `directory` as root (host errors pass
// through), reads it (only a regular file: see regular_file.hpp) and parses
// it under the strict record rules: any failure there is ManifestFailed.
// A version other than 1 is UnsupportedManifestVersion (checked before the
// account); an account that is not byte for byte `account` is
// ForeignAccount. The extracted file stays in `directory`.
BackupResult<BackupManifest> read_manifest(const BackupHost& host,
                                           const std::filesystem::path& archive,
                                           const std::filesystem::path& directory,
                                           const core::validation::AccountName& account);

}  // namespace qorin::ops::backup

// Writes the manifest into scratch and runs the archiver over the home, the
// dumps and the manifest.
#pragma once

#include <cstdint>

#include "ops/backup/backup_host.hpp"
#include "ops/backup/model/archive_spec.hpp"
#include "ops/backup/model/backup_manifest.hpp"

namespace qorin::ops::backup {

// Creates `spec.scratch`/manifest.json as a new file (mode 0600; anything
// already there fails it), writes the pretty manifest and syncs it: any
// failure is ManifestFailed. Then gives what host.create_archive(spec,
// written) gives. The manifest file stays for the caller to remove.
BackupResult<std::uint64_t> archive_home(const BackupHost& host, const BackupManifest& manifest,
                                         const ArchiveSpec& spec, MemberNames& written);

}  // namespace qorin::ops::backup

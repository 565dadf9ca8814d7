// Lists an account's backups: one summary per artifact in its backup
// directory, in the order the directory yields them. Reads only, takes no
// lock: it may run beside a creation (whose partial file is not listed, and
// whose artifact lists as Corrupt until its sidecar is written) or a
// deletion.
#pragma once

#include <vector>

#include "core/result.hpp"
#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_error.hpp"
#include "ops/backup/model/backup_summary.hpp"

namespace qorin::ops::backup {

// Each summary is made by the listing: the id is the artifact's name
// without ".tar.gz"; the state is NotARegularFile for an artifact that is
// not a regular file (no sidecar read), else what read_sidecar gives; the
// version is 1 when readable, the version found for UnknownVersion, else 0.
// No account directory: an empty list. A ".tar.gz" name whose stem is not a
// backup id fails the whole listing (UnmintedArtifactName with the whole
// name, bad UTF-8 shown as U+FFFD); the root checks fail it as
// open_account_directory_owned_by says; a directory that cannot be read is
// RootUnusable. Never a partial list.
core::Result<std::vector<BackupSummary>, BackupError> list_backups(
    const core::validation::LocalBackupRoot& root, const core::validation::AccountName& account);

}  // namespace qorin::ops::backup

/*
 * Turns the names in an account's backup directory into summaries. The root is checked first, then
 * the account's directory, then each artifact name is split into its id and matched with the
 * sidecar beside it. A damaged sidecar is reported inside its summary, while a failure of the
 * directory itself or a wrongly named artifact ends the listing with an error.
 */
#include "ops/backup/list_backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"
#include "ops/backup/backup_root.hpp"
#include "ops/backup/read_sidecar.hpp"

namespace qorin::ops::backup {

namespace {

using core::Err;
using Kind = BackupError::Kind;

constexpr std::string_view kArtifactSuffix = ".tar.gz";

// A sidecar found to have version 7 lists as 7; a Corrupt one lists as 0, since no version could
// be learned from it.
std::uint32_t listed_version(const BackupState& state) {
  if (state.readable()) return kFormatVersion;
  const UnreadableReason& reason = state.unreadable_reason();
  return reason.kind() == UnreadableReason::Kind::UnknownVersion ? reason.version() : 0;
}

}  // namespace

core::Result<std::vector<BackupSummary>, BackupError> list_backups(
    const core::validation::LocalBackupRoot& root, const core::validation::AccountName& account) {
  // The root is resolved again for this call, so its checks speak of the directory as it is now
  // and not as it was when the caller's value was made.
  auto resolved = core::validation::LocalBackupRoot::resolve(root.path());
  if (!resolved) return Err{BackupError(Kind::RootNotRootOnly)};
  auto dir_path = open_account_directory_owned_by(resolved->path(), account, 0);
  if (!dir_path) return Err{std::move(dir_path).error()};
  std::vector<BackupSummary> listed;
  if (!dir_path->has_value()) return listed;

  const core::UniqueFd fd(
      ::open((*dir_path)->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err{BackupError(Kind::RootUnusable)};
  auto names = core::directory_names(fd.get());
  if (!names) return Err{BackupError(Kind::RootUnusable)};
  for (const std::string& entry : *names) {
    const std::string_view name = entry;
    // Sidecars, partial artifacts and anything else are not backups.
    if (name.size() < kArtifactSuffix.size() || !name.ends_with(kArtifactSuffix)) continue;
    const std::string_view stem = name.substr(0, name.size() - kArtifactSuffix.size());
    // The UTF-8 check comes first, so the id parser is handed valid text.
    if (!core::text::is_valid_utf8(stem) || !core::validation::BackupId::parse(stem)) {
      return Err{BackupError::unminted_artifact_name(core::text::utf8_lossy(name))};
    }
    struct stat st {};
    if (::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Err{BackupError(Kind::RootUnusable)};
    }
    // The link itself was examined above, so a symbolic link lists as NotARegularFile even when it
    // points to a regular file.
    BackupState state = S_ISREG(st.st_mode)
                            ? read_sidecar(**dir_path / (std::string(stem) + ".meta.json"))
                            : BackupState(UnreadableReason::Kind::NotARegularFile);
    // Worked out before the state is moved into the summary, because a moved-from state can no
    // longer be asked.
    const std::uint32_t version = listed_version(state);
    listed.push_back(BackupSummary{std::string(stem), version, std::move(state)});
  }
  return listed;
}

}  // namespace qorin::ops::backup

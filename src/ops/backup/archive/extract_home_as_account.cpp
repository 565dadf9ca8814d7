#include "ops/backup/archive/extract_home_as_account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/fs/remove_tree.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::ops::backup {

namespace {

constexpr mode_t kParentMode = 0711;

// Makes `path` and its missing ancestors, each new one with `mode` (set on
// the directory itself, whatever the umask).
bool make_directories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), mode) == 0) {
      if (::chmod(built.c_str(), mode) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

BackupResult<void> extract_home_as_account(const BackupHost& host,
                                           const std::filesystem::path& archive,
                                           const std::filesystem::path& staging,
                                           const core::validation::AccountName& account,
                                           std::uint32_t uid, std::uint32_t gid) {
  const BackupError unusable(BackupError::Kind::StagingUnusable);
  // A staging tree left by an earlier run belongs to the account: removed
  // without following anything it may have swapped in.
  (void)core::fs::remove_tree(staging.native());

  const std::filesystem::path parent = staging.parent_path();
  if (!parent.empty() && parent != staging) {
    struct stat st {};
    if (::lstat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::Err{unusable};
      if ((st.st_mode & 07777) != kParentMode && ::chmod(parent.c_str(), kParentMode) != 0) {
        return core::Err{unusable};
      }
    } else if (!make_directories(parent, kParentMode)) {
      return core::Err{unusable};
    }
  }

  if (::mkdir(staging.c_str(), 0700) != 0) return core::Err{unusable};
  // Owned through the descriptor of the very directory just made.
  core::UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || ::fchown(dir.get(), uid, gid) != 0) return core::Err{unusable};

  return host.extract(ExtractSpec{archive, staging, ExtractMembers::home(account)});
}

}  // namespace qorin::ops::backup

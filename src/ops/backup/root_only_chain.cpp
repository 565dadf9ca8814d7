/*
 * Walks from a stop root down to a path and refuses at the first unfit directory; one comparison
 * by components decides both whether the path is in range and which mode mask each directory gets.
 */
#include "ops/backup/root_only_chain.hpp"

#include <sys/stat.h>

#include <vector>

namespace qorin::ops::backup {

namespace {

// A trailing slash gives an empty last part, so "/a/b/" and "/a/./b" both become "/", "a", "b".
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

core::Result<void, BackupError> require_root_only_chain(const std::filesystem::path& stop,
                                                        const std::filesystem::path& strict,
                                                        const std::filesystem::path& path,
                                                        std::uint32_t owner, bool must_exist) {
  const BackupError unusable(BackupError::Kind::ScratchUnusable);
  if (!at_or_below(path, stop)) return core::Err{unusable};

  // stop, then each step down to path.
  const auto stop_parts = components(stop);
  const auto path_parts = components(path);
  std::vector<std::filesystem::path> chain{stop};
  std::filesystem::path current = stop;
  // For stop /var and path /var/lib/x the index starts at 2, past "/" and "var", and the chain is
  // /var, /var/lib, /var/lib/x.
  for (std::size_t i = stop_parts.size(); i < path_parts.size(); ++i) {
    current /= path_parts[i];
    chain.push_back(current);
  }

  for (const auto& dir : chain) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the directory test below.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (must_exist) return core::Err{unusable};
      continue;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner) return core::Err{unusable};
    // Mode 0755 passes above strict but fails at or below it, where 0700 passes.
    const mode_t forbidden = at_or_below(dir, strict) ? 07077 : 022;
    if ((st.st_mode & forbidden) != 0) return core::Err{unusable};
  }
  return core::Unit{};
}

}  // namespace qorin::ops::backup

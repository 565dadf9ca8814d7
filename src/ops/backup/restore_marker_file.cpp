/*
 * Keeps the record of one home swap as a small JSON file that survives a power loss. The writer
 * fills a partial file beside the target, syncs it, renames it into place and syncs the directory,
 * in that order. The reader takes in a bounded number of bytes and accepts only what parses and
 * carries the version the writer puts in.
 */
#include "ops/backup/restore_marker_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/paths.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/step_hook.hpp"

namespace qorin::ops::backup {

namespace {

// A marker is under 1 KiB; anything far larger is not one.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text: with 300 of 500 bytes taken, the next call starts at
    // byte 300 and asks for 200.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path restore_marker_path(const core::validation::AccountName& account,
                                          const core::validation::BackupId& backup_id) {
  std::string name(account.as_str());
  // For account shop and id b1 the name is shop.b1.swap. The rollback set code builds and matches
  // the same form by hand, so a change here must be made there too.
  name.append(".").append(backup_id.as_str()).append(".swap");
  return std::filesystem::path(core::agent_paths::AgentPaths::kRestoreRoot) / name;
}

bool sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = detail::file_calls().fsync(fd) == 0;
  ::close(fd);
  return ok;
}

BackupResult<void> write_restore_marker(const std::filesystem::path& path,
                                        const core::validation::AccountName& account,
                                        const core::validation::BackupId& backup_id,
                                        std::uint32_t owner_uid, std::uint32_t home_gid,
                                        std::uint32_t home_mode, bool home_was_absent) {
  const RestoreMarker marker{1,         std::string(account.as_str()), std::string(backup_id.as_str()),
                             owner_uid, home_gid,                      home_mode,
                             home_was_absent};
  const std::string text = to_compact_json(marker);
  const std::filesystem::path parent = path.parent_path();
  // Checked before any file is opened: a bare name such as x.swap has no parent that could be
  // synced after the rename.
  if (parent.empty() || !path.has_filename()) return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  std::filesystem::path partial = path;
  partial += ".partial";

  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  // The bytes must be on disk before the rename, or a power loss could leave the final name on an
  // incomplete file.
  const bool written = write_all(fd, text) && detail::file_calls().fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  if (detail::file_calls().renameat(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str()) != 0) {
    return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  }
  // By now the marker is under its final name, so an error from here does not mean that no marker
  // exists.
  if (!sync_directory(parent)) return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  return {};
}

BackupResult<RestoreMarker> read_restore_marker(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  std::string bytes;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Exactly 65536 bytes still pass. Checking after each read keeps the buffer at most one
    // 4096-byte read over the limit.
    if (bytes.size() > kMaxMarkerBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  auto marker = parse_restore_marker(bytes);
  if (!marker || marker->version != 1) return core::Err{BackupError(BackupError::Kind::StagingUnusable)};
  return std::move(*marker);
}

void remove_restore_marker(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace qorin::ops::backup

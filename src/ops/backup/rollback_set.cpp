#include "ops/backup/rollback_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "ops/backup/restore_backup.hpp"
#include "ops/backup/restore_marker_file.hpp"

namespace qorin::ops::backup {
namespace {

constexpr std::int64_t kNameTries = 1000;

}  // namespace

bool set_aside_rollback_set(const std::filesystem::path& scratch, std::int64_t now_unix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(scratch / "rollback", ec);
  if (ec || it == std::filesystem::directory_iterator()) return true;
  // Two sets of one backup id can be set aside within the same second (a
  // restore killed, the daemon restarted and the restore asked again): the
  // rename must not meet the earlier set, which it cannot replace. The next
  // free second keeps the newest set the one with the largest number.
  for (std::int64_t when = now_unix; when < now_unix + kNameTries; ++when) {
    std::filesystem::path kept = scratch;
    kept += ".kept-" + std::to_string(when);
    if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) continue;
    return durable_rename(scratch, kept);
  }
  return false;
}

bool dump_completed(const std::filesystem::path& dump) {
  const int fd = ::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char tail[128];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    n = ::pread(fd, tail, sizeof tail, from);
  }
  ::close(fd);
  return n > 0 && std::string_view(tail, static_cast<std::size_t>(n)).find("\n-- Dump completed") !=
                      std::string_view::npos;
}

void retire_dump(const std::filesystem::path& dump) {
  ::unlink(dump.c_str());
  sync_directory(dump.parent_path());
}

}  // namespace qorin::ops::backup

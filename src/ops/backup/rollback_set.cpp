#include "ops/backup/rollback_set.hpp"

#include <string>
#include <system_error>

#include "ops/backup/restore_backup.hpp"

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

}  // namespace qorin::ops::backup

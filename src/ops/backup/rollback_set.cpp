#include "ops/backup/rollback_set.hpp"

#include <string>
#include <system_error>

#include "ops/backup/restore_backup.hpp"

namespace qorin::ops::backup {

bool set_aside_rollback_set(const std::filesystem::path& scratch, std::int64_t now_unix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(scratch / "rollback", ec);
  if (ec || it == std::filesystem::directory_iterator()) return true;
  std::filesystem::path kept = scratch;
  kept += ".kept-" + std::to_string(now_unix);
  return durable_rename(scratch, kept);
}

}  // namespace qorin::ops::backup

/*
 * Walks a fixed table of label and path pairs and returns at the first path the lookup rejects.
 */
#include "ops/backup/verify_backup_binaries.hpp"

#include <string>
#include <utility>

namespace qorin::ops::backup {

core::Result<void, BackupError> verify_backup_binaries(const distro::DistroAdapter& adapter,
                                                       const ExecutableLookup& lookup) {
  const std::pair<const char*, std::string_view> tools[] = {
      {"tar", adapter.tar_binary()},
      {"gzip", adapter.gzip_binary()},
      {"database dump client", adapter.database_dump_binary()},
  };
  // With tar executable and gzip not, the second pass returns gzip's label and path, and the dump
  // client is not looked at.
  for (const auto& [label, path] : tools) {
    if (!lookup.is_executable(std::string(path))) {
      return core::Err{BackupError::tool_not_executable(label, std::string(path))};
    }
  }
  return core::Unit{};
}

}  // namespace qorin::ops::backup

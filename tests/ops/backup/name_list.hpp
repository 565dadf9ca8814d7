// An archive's member names kept whole, for a test to look through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/backup/archive/scan_members.hpp"
#include "ops/backup/backup_host.hpp"

namespace qorin::ops::backup::testing {

// Keeps every name a host hands over.
class NameList final : public MemberNames {
 public:
  std::vector<std::string> names;

  void piece(std::string_view bytes) override { current_.append(bytes); }
  BackupResult<void> name_end() override {
    names.push_back(std::move(current_));
    current_.clear();
    return core::Unit{};
  }

 private:
  std::string current_;
};

// The member names of an archive that scan_members accepts.
inline BackupResult<std::vector<std::string>> scanned_members(const BackupHost& host,
                                                              const std::filesystem::path& archive) {
  if (auto scanned = scan_members(host, archive); !scanned) return core::Err{scanned.error()};
  NameList all;
  if (auto listed = host.list_members(archive, all); !listed) return core::Err{listed.error()};
  return std::move(all.names);
}

}  // namespace qorin::ops::backup::testing

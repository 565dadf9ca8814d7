#include "ops/backup/archive/restorable_paths.hpp"

#include <string>

namespace qorin::ops::backup {

namespace {

bool octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::size_t listed_name_bytes(std::string_view listed) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < listed.size(); ++bytes) {
    if (listed[i] != '\\' || i + 1 == listed.size()) {
      ++i;
      continue;
    }
    const std::string_view rest = listed.substr(i + 1);
    if (rest.size() >= 3 && octal(rest[0]) && octal(rest[1]) && octal(rest[2])) {
      i += 4;
    } else if (std::string_view("abfnrtv\\").find(rest[0]) != std::string_view::npos) {
      i += 2;
    } else {
      ++i;
    }
  }
  return bytes;
}

BackupResult<void> require_restorable_paths(const BackupHost& host, const std::filesystem::path& archive) {
  auto members = host.list_members(archive);
  if (!members) return core::Err{std::move(members).error()};
  constexpr std::string_view kHome = "home/";
  for (const std::string& member : *members) {
    std::string_view below(member);
    if (!below.starts_with(kHome)) continue;
    below.remove_prefix(kHome.size());
    while (!below.empty() && below.back() == '/') below.remove_suffix(1);
    const std::size_t bytes = listed_name_bytes(below);
    if (bytes > kLongestRestorablePath) return core::Err{BackupError::path_too_long(std::string(below), bytes)};
  }
  return core::Unit{};
}

}  // namespace qorin::ops::backup

// What one archive is made of: the account's home, the backup's scratch
// directory (which holds "databases" and "manifest.json") and the file to
// write.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qorin::ops::backup {

struct ArchiveSpec {
  std::filesystem::path home;
  std::filesystem::path scratch;
  std::filesystem::path archive;

  // tar's sixteen arguments for this archive, compressed by the gzip at
  // `gzip`: numeric owners, one file system, sparse files kept sparse, the
  // home's leading "." renamed "home" (link targets untouched), then
  // "databases" and "manifest.json" from the scratch directory. Paths that
  // are not UTF-8 have each bad byte replaced by U+FFFD.
  static std::vector<std::string> arguments(const ArchiveSpec& spec, const std::string& gzip);

  bool operator==(const ArchiveSpec&) const = default;
};

}  // namespace qorin::ops::backup

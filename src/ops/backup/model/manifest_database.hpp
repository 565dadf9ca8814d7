// One dumped database as the manifest records it.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::backup {

struct ManifestDatabase {
  std::string name;
  // The size of its dump file in bytes.
  std::uint64_t bytes = 0;
  // The SHA-256 of the dump file, 64 lower-case hexadecimal digits.
  std::string sha256;

  bool operator==(const ManifestDatabase&) const = default;
};

}  // namespace qorin::ops::backup

// One member of a set write.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorin::ops::safe_write {

// Borrowed from the caller for the duration of one call.
struct ConfigFile {
  std::string_view path;      // absolute path of the target
  std::string_view contents;  // the complete new bytes
  std::uint32_t mode = 0600;  // permission bits the file gets, umask aside
};

}  // namespace qorin::ops::safe_write

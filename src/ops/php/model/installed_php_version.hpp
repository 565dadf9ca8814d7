// One installed PHP version, as the listing returns it.
#pragma once

#include <string>

namespace qorin::ops::php {

struct InstalledPhpVersion {
  std::string version;           // "8.2"
  std::string pool_directory;    // the adapter's pool directory of the version
  std::string socket_directory;  // always kSocketDirectory

  bool operator==(const InstalledPhpVersion&) const = default;
};

}  // namespace qorin::ops::php

/*
 * Judges a path by the mode bits from one stat call.
 */
#include "ops/backup/real_executable_lookup.hpp"

#include <sys/stat.h>

namespace qorin::ops::backup {

bool RealExecutableLookup::is_executable(const std::string& path) const {
  struct stat st {};
  // A NUL inside the path would cut c_str() short, and stat would answer for another file.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace qorin::ops::backup

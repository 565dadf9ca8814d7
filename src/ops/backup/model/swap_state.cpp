/*
 * Reduces each of the three paths to a class, then combines the classes into one state. The paths
 * are queried one after another, so the answer describes a single moment only while nothing
 * renames them meanwhile.
 */
#include "ops/backup/model/swap_state.hpp"

#include <sys/stat.h>

namespace qorin::ops::backup {

namespace {

enum class Class { Directory, Absent, Other };

Class class_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Class::Absent;
  return S_ISDIR(st.st_mode) ? Class::Directory : Class::Other;
}

}  // namespace

SwapState::Kind SwapState::classify(const std::filesystem::path& home,
                                    const std::filesystem::path& previous,
                                    const std::filesystem::path& staging) {
  const Class h = class_of(home);
  const Class p = class_of(previous);
  const Class s = class_of(staging);
  // Ruled out first, so that below a false boolean can only mean absent.
  if (h == Class::Other || p == Class::Other || s == Class::Other) return NotADirectory;
  const bool home_dir = h == Class::Directory;
  const bool parked = p == Class::Directory;
  const bool staged = s == Class::Directory;
  if (home_dir) {
    if (parked) return staged ? UnexpectedHome : SwappedPreviousParked;
    return staged ? HomeNotMoved : Finished;
  }
  // No home from here on: parked and staged together mean the first rename ran and the second did
  // not.
  if (parked) return staged ? BetweenRenames : NoReplacement;
  return staged ? StagingOnly : NothingLeft;
}

}  // namespace qorin::ops::backup

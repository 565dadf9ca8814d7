// The one removal of trees in the backup area. Scratch directories, staging
// trees and parked homes may hold what an account wrote (and may still be
// changing): every one goes through the core's descriptor walk, which never
// follows a link swapped in for a directory. What cannot be removed stays;
// the callers that must know check the path afterwards.
#pragma once

#include <filesystem>

#include "core/fs/remove_tree.hpp"

namespace qorin::ops::backup {

inline bool remove_tree(const std::filesystem::path& path) {
  return static_cast<bool>(core::fs::remove_tree(path.native()));
}

}  // namespace qorin::ops::backup

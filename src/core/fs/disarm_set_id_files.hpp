// Disarming of the set-id files an account left behind, through the one
// walker (tree_walker.hpp) by the visitor SetIdDisarm.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "core/fs/tree_walker.hpp"

namespace qorin::core::fs {

// Takes the set-user-id and set-group-id bits off every regular file below
// the directory `path` that `uid` or `gid` owns, as root, through the walker
// (links never followed, nothing on another file system than the
// root's entered), and gives how many files it changed. Such a file lets
// anyone who can run it act with the owner's ids, whatever is done to the
// owner's own processes. The sticky and permission bits stay. A missing or
// unreadable root, or a directory that cannot be read, changes nothing
// there; never fails.
std::uint64_t disarm_set_id_files(std::string_view path, std::uint32_t uid, std::uint32_t gid);

// The disarming visitor. Its failure rule, the same for every fault: it
// never fails and never stops the walk; what cannot be read or changed (an
// entry, a directory, a directory that cannot be reopened as the one that
// was closed) is left as it is, and only what it changed is counted.
class SetIdDisarm final : public TreeVisitor {
 public:
  SetIdDisarm(std::uint32_t uid, std::uint32_t gid) : uid_(uid), gid_(gid) {}

  WalkOptions options() const { return WalkOptions{.same_device_only = true}; }

  void started(const struct stat& root) override { root_dev_ = root.st_dev; }
  Visit entry(int dir, const char* name, unsigned char type) override;
  Visit not_entered(int, const char*, int) override { return Visit::Skip; }
  bool fault(WalkFault, int) override { return true; }

  std::uint64_t disarmed() const { return disarmed_; }

 private:
  Visit disarm(int dir, const char* name);
  bool armed(const struct stat& st) const;

  std::uint32_t uid_;
  std::uint32_t gid_;
  dev_t root_dev_ = 0;
  std::uint64_t disarmed_ = 0;
};

}  // namespace qorin::core::fs

// Mount tables (/proc/PID/mountinfo) read as a stream. A table is the
// kernel's text of every mount of a namespace, and a tenant may make
// namespaces with many long mounts: a reader holds one chunk and one line
// at a time, and all the tables of one check share a bound on what is read.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/proc/pids.hpp"

namespace qorin::core::proc {

// The bytes one check may still read from mount tables, all tables
// together. Not shared between threads.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t bytes) : left_(bytes) {}
  // Takes `bytes` from what is left; false (and nothing taken) when fewer
  // are left.
  bool take(std::size_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  std::size_t left() const { return left_; }

 private:
  std::size_t left_;
};

// A line of a mount table longer than this (a mount point near PATH_MAX,
// every byte escaped, is a quarter of it) is no line this reader trusts.
inline constexpr std::size_t kLongestMountLine = 65536;

enum class TableRead : unsigned char {
  Whole,       // every line was handed over
  Stopped,     // the visitor answered Stop
  Gone,        // the file could not be opened: the process ended
  Unreadable,  // a read failed or a line was longer than kLongestMountLine
  OverBudget,  // the budget ran out before the table's end
};

// Hands each line of the mount table `name` below `dir` (say
// "self/mountinfo" below /proc), without its line feed, to `visit` until
// it answers Stop. The bytes read are taken from `budget` as they come.
// Lines already handed over stay handed over whatever the outcome: a
// caller judges a table whole only when the outcome is Whole.
TableRead stream_mount_table(int dir, const char* name, ReadBudget& budget,
                             const std::function<Visit(std::string_view line)>& visit);

}  // namespace qorin::core::proc

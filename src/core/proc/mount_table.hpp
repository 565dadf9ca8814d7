// Mount tables (/proc/PID/mountinfo) read as a stream. A table is the
// kernel's text of every mount of a namespace, and a tenant may make
// namespaces with many long mounts: a reader holds one chunk and one line
// at a time, and all the tables of one check share a bound on what is read.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/proc/pids.hpp"
#include "core/proc/table_stream.hpp"

namespace qorin::core::proc {

// A line of a mount table longer than this (a mount point near PATH_MAX,
// every byte escaped, is a quarter of it) is no line this reader trusts.
inline constexpr std::size_t kLongestMountLine = 65536;

// Hands each line of the mount table `name` below `dir` (say
// "self/mountinfo" below /proc), without its line feed, to `visit` until
// it answers Stop. The bytes read are taken from `budget` as they come.
// Lines already handed over stay handed over whatever the outcome: a
// caller judges a table whole only when the outcome is Whole.
inline TableRead stream_mount_table(int dir, const char* name, ReadBudget& budget,
                                    const std::function<Visit(std::string_view line)>& visit) {
  return stream_table(dir, name, budget, kLongestMountLine, visit);
}

}  // namespace qorin::core::proc

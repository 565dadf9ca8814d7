// Kernel tables of /proc (mount tables, the sockets of a network
// namespace) read as a stream, one chunk and one line at a time: their
// length is what the host's processes made, tenants' included, so no reader
// holds a whole table, and a caller may bound what all its reads take.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/proc/pids.hpp"

namespace qorin::core::proc {

// The bytes one check may still read from tables, all its tables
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

enum class TableRead : unsigned char {
  Whole,       // every line was handed over
  Stopped,     // the visitor answered Stop
  Gone,        // the file could not be opened: the process ended
  Unreadable,  // a read failed or a line was longer than the reader's bound
  OverBudget,  // the budget ran out before the table's end
};

// Hands each line of the table `name` below `dir` (say "self/mountinfo"
// below /proc), without its line feed, to `visit` until it answers Stop. A
// line longer than `longest_line` ends the read as Unreadable. The bytes
// read are taken from `budget` as they come. Lines already handed over stay
// handed over whatever the outcome: a caller judges a table whole only when
// the outcome is Whole.
TableRead stream_table(int dir, const char* name, ReadBudget& budget, std::size_t longest_line,
                       const std::function<Visit(std::string_view line)>& visit);

}  // namespace qorin::core::proc

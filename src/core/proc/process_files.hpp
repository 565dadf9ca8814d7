// The small per-process files of /proc (a pid file beside them): read
// whole within a bound chosen by the caller, and the few fields taken from
// them. Every reader answers nothing when the process is gone or the file
// cannot be read: a process may end between any two reads, and callers
// treat a missing answer as "not (any more) there".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qorin::core::proc {

// At most `limit` bytes of the file `name` below `dir` (AT_FDCWD: a path),
// without following a link.
std::optional<std::string> read_small_at(int dir, const char* name, std::size_t limit);
std::optional<std::string> read_small(const std::string& path, std::size_t limit);

// A pid written as decimal text, trailing blanks and line feeds allowed;
// nothing for anything else, and for 0 and 1 (never a pid to act on).
std::optional<pid_t> parse_pid(std::string_view text);

// The state letter and parent of a stat line. The command name comes
// before them in parentheses and may itself hold spaces and parentheses,
// so the fields are found after its last ')'.
struct StatFields {
  char state = '?';
  pid_t parent = 0;
};
std::optional<StatFields> parse_stat(std::string_view text);
std::optional<StatFields> read_stat(pid_t pid);

// A process's title: its command line up to the first NUL, read no further
// than `limit` bytes (a title longer than that is cut there).
std::optional<std::string> read_title(pid_t pid, std::size_t limit = 256);

// The number of the system call `pid` is blocked in; -1 while it runs (or
// is runnable); nothing when the file cannot be read.
std::optional<long> read_blocking_syscall(pid_t pid);

// The children of `pid`'s main thread, from the kernel's children list;
// nothing when the kernel keeps none.
std::optional<std::set<pid_t>> read_children(pid_t pid);

}  // namespace qorin::core::proc

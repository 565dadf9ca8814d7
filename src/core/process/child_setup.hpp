// How every child the agent makes comes to be and begins: the program
// children of the spawner and the children that work for an account take
// the same first steps, in the same order, while they are still root.
//
// `start_child` makes the child with every signal blocked in the calling
// thread, so that no handler of the agent runs in it. On the agent's memory
// (Shared) the child gets a stack of its own and the calling thread waits
// until the child has executed its program or exited, as with vfork: no copy
// of the agent's page tables, hundreds of thread stacks included, is made.
// On a copy (Copied) it is an ordinary fork.
//
// The child's first call is `prepare_child`, which, in this order:
//   1. moves the standard streams it was given onto 0, 1 and 2 and closes
//      every other descriptor it inherited but the report descriptor (which
//      is close-on-exec);
//   2. puts every signal back to its default action; the mask stays full,
//      so nothing is delivered before the child empties it (a program child,
//      just before its execve) or ends;
//   3. takes SIGKILL as its parent-death signal, unless it is to outlive
//      the agent (then it ignores SIGPIPE instead, so that a write to the
//      dead agent's pipe fails rather than ending it);
//   4. ends at once when its parent is no longer the agent (the agent died
//      before the request above took effect);
//   5. takes a core limit of 0/0, so no core of a process that holds a copy
//      of the agent's memory is ever written and the child cannot raise the
//      limit again once its ids are an account's.
// Only after that does a child change its ids, and then it executes its
// program or does its work. A stop sent by an account that the child's new
// ids let signal it then finds nothing of the agent's open in it, and a
// child whose agent is gone does not outlive it.
//
// Between the clone and the execve or _exit a child makes system calls only,
// on what its maker built before the clone: no allocation, no lock, no log.
// Its functions are not instrumented by the address sanitizer, whose
// bookkeeping before a call that does not return would look for the agent's
// thread stack, not the child's.
#pragma once

#include <sys/types.h>

#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core {

// Whether a child runs on the agent's memory or on a copy of it.
enum class ChildMemory { Copied, Shared };

// What `prepare_child` needs; built by the maker before the clone.
struct ChildStart {
  // Moved onto 0, 1 and 2; -1 keeps the agent's own stream of that number.
  // Each must be above 2 (or -1), so that no move overwrites another's
  // source.
  int stdio[3] = {-1, -1, -1};
  // Kept open by the closing (close-on-exec, so a successful execve closes
  // it): where a program child reports the errno of a failure before its
  // program runs. -1: none.
  int report = -1;
  // The agent, as it was before the clone.
  pid_t parent = -1;
  // A program that must never be cut by the agent's death: a tool that
  // commits several files in turn (the user and group databases) and
  // finishes in moments on its own.
  bool outlives_agent = false;
};

// Child side: the steps above. Ends the child with status 127 when the agent
// is gone; false, with errno set, when a step failed.
[[gnu::no_sanitize_address]] bool prepare_child(const ChildStart& start) noexcept;

// Child side: closes every descriptor from 3 up but `keep` (-1: none), also
// on a kernel without close_range.
[[gnu::no_sanitize_address]] void close_descriptors_from_3(int keep) noexcept;

// Child side: the core limit 0/0.
[[gnu::no_sanitize_address]] bool no_core_files() noexcept;

namespace testing {
// Called in every child at the end of `prepare_child`, while it is still
// root and before anything else; it must be async-signal-safe. Installed
// for the whole process; null removes it (always, outside tests).
using PreparedHook = void (*)() noexcept;
void set_prepared_hook(PreparedHook hook);
}  // namespace testing

// The entry point of a child; it must end with execve or _exit.
using ChildMain = int (*)(void* argument);

// Parent side: makes a child that runs `main(argument)`, as described above.
// With Shared memory the call returns once the child has executed its
// program or exited, and `argument` may live in the caller's frame; with
// Copied it returns at once. Gives the child's pid, or the error of the
// clone (or of mapping the child's stack).
Result<pid_t, IoError> start_child(ChildMain main, void* argument, ChildMemory memory);

}  // namespace qorin::core

// The privilege layer: the one way work runs as a hosting account.
//
// The ids are resolved in the agent (a refused identity ends the operation
// before any process exists), everything the work needs is prepared before
// the fork, and the forked child drops its groups, group id and user id in
// that order, verifies the drop, closes every inherited descriptor, runs the
// work and ends with _exit. Only the child's exit status crosses back.
//
// Code that runs in the child (the work included) must be async-signal-safe:
// no allocation, no locks, no logging. The directory-relative calls below and
// IoError are built for that.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/process/io_error.hpp"
#include "core/process/unique_fd.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"

namespace qorin::core::privs {

// Exit statuses of a child of fork_as_account.
inline constexpr int kExitDropFailed = 76;
inline constexpr int kExitDropUnverified = 77;
inline constexpr int kExitWorkFailed = 78;

class PrivError {
 public:
  enum class Kind {
    NoSuchAccount,
    AccountLookup,  // errno
    RootUser,
    RootGroup,
    BelowIdFloor,
    Fork,  // errno
    NoSuchGroup,
    GroupLookup,  // errno
    DropFailed,
    DropVerificationFailed,
    WorkFailed,
    Signalled,  // signal number
    TimedOut,
    Uncollected,
    Wait,                  // errno
    UnexpectedWaitStatus,  // raw wait status
    UnexpectedExit,        // exit status
    AboveIdCeiling,
    ForeignHome,
  };

  constexpr PrivError(Kind kind, std::int32_t value = 0) noexcept : kind_(kind), value_(value) {}

  constexpr Kind kind() const noexcept { return kind_; }
  // The errno, signal, raw status or exit status the variant carries (0 for
  // variants that carry none).
  constexpr std::int32_t value() const noexcept { return value_; }
  std::string message() const;

  constexpr bool operator==(const PrivError&) const noexcept = default;

 private:
  Kind kind_;
  std::int32_t value_;
};

// The user and primary group id of a hosting account: never 0, never below
// the system's floors when they come from `resolve`.
struct AccountIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  // Looks the account up in the password database, reading the floors from
  // /etc/login.defs afresh on every call.
  static Result<AccountIds, PrivError> resolve(const validation::AccountName& account);

  // `resolve`, and the rest of what makes a hosting account: uid and gid
  // not above UID_MAX / GID_MAX of /etc/login.defs (60000 when unset), so
  // nobody (65534) is none, and the home exactly "/home/NAME", so a system
  // user given a high uid or a login homed in a jail is none either.
  // AboveIdCeiling or ForeignHome besides resolve's refusals.
  static Result<AccountIds, PrivError> resolve_hosting(const validation::AccountName& account);

  bool operator==(const AccountIds&) const = default;
};

// A group id other than 0.
class GroupId {
 public:
  // Looks the group up in the group database; the root group is refused.
  static Result<GroupId, PrivError> resolve(std::string_view name);
  std::uint32_t value() const { return gid_; }
  bool operator==(const GroupId&) const = default;

 private:
  explicit GroupId(std::uint32_t gid) : gid_(gid) {}
  std::uint32_t gid_;
};

// The floor that `key` ("UID_MIN" or "GID_MIN") sets in the text of
// /etc/login.defs: the first line whose first token is the key and whose
// second is a non-zero decimal; 1000 when there is none.
std::uint32_t id_floor(std::string_view login_defs, std::string_view key);

// The ceiling that `key` ("UID_MAX" or "GID_MAX") sets, read as id_floor
// reads a floor; 60000 when there is none.
std::uint32_t id_ceiling(std::string_view login_defs, std::string_view key);

// Child side: setgroups, setgid, setuid, then the check that the drop holds:
// real, effective and saved ids are the account's, the only group is its
// group, no capability is left, the process cannot be attached to, and root
// cannot be regained. Gives the exit status to end the child with on failure
// (76 or 77).
Result<void, int> drop_to(const AccountIds& ids) noexcept;

// Child side: closes every descriptor from 3 up.
void close_inherited_descriptors() noexcept;

// Parent side: polls for `pid` with pauses of 1 ms doubling to 20 ms; after
// 120 seconds kills it and gives it 5 seconds more to be collected.
Result<void, PrivError> wait_for(pid_t pid);

// The calling thread's errno as an error value.
IoError last_errno() noexcept;

// A program to run as an account, described before the fork.
struct AccountProgram {
  // An absolute path: no search path is consulted.
  std::string program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  // Becomes the child's standard input (the caller keeps owning it); -1 gives
  // the null device. Standard output and error are the null device.
  int stdin_fd = -1;
  // The child's file-creation mask, whatever the agent's own is.
  mode_t umask = 022;
};

// Runs a program as the account. The forked child moves `stdin_fd` onto
// descriptor 0 and the null device onto 1 and 2 while it is still root,
// sets the umask, drops to the account (exit 76 or 77 when that fails),
// closes every other descriptor, puts every signal back to its default
// with none blocked, and execs the program (exit 78 when the exec fails).
// The agent's own descriptors, 0 included, are never touched. Waits for
// the child without a time limit: this is for long work that a user asked
// for, never run under a process-wide lock.
//
// Success: the program exited 0. Failures: Fork, DropFailed,
// DropVerificationFailed, WorkFailed (exit 78: not executed), UnexpectedExit
// (the program's own non-zero status), Signalled, Wait; InvalidInput-like
// refusals (a NUL byte in a text, a relative program) are WorkFailed
// without a fork.
Result<void, PrivError> exec_as_account(const AccountIds& ids, const AccountProgram& program);

namespace detail {
using WorkFn = bool (*)(void* context) noexcept;
// How long a child of fork_as_account (and one waited for by wait_for) may
// run before it is killed.
inline constexpr std::chrono::seconds kChildTimeLimit{120};

// How the child of fork_as_account is made. Copied: fork, the agent's memory
// copied. Shared: the child runs on the agent's memory while the calling
// thread waits (as with vfork), which spares the copy of the page tables:
// the work then must not allocate or take a lock, as fork_as_account asks
// anyway, and the agent's memory becomes non-dumpable.
enum class ChildMemory { Copied, Shared };
// Shared only while fs.suid_dumpable (its text given) is 0 or 2: with 1 the
// account could attach to the child, and so to the agent, between the
// child's setuid and its own PR_SET_DUMPABLE.
bool shares_memory_safely(std::string_view suid_dumpable) noexcept;
// From the running kernel's fs.suid_dumpable; Copied when it cannot be read.
ChildMemory current_child_memory();
// With the way of making the child and the time it is given before it is
// killed (TimedOut) stated.
Result<void, PrivError> fork_as_account(const AccountIds& ids, WorkFn work, void* context,
                                        ChildMemory memory, std::chrono::milliseconds budget);
Result<void, PrivError> wait_for(pid_t pid, std::chrono::milliseconds budget,
                                 std::chrono::milliseconds kill_window);
Result<AccountIds, PrivError> resolve_account(std::string_view name);
// With `hosting`, the checks of AccountIds::resolve_hosting as well.
Result<AccountIds, PrivError> resolve_account(std::string_view name, bool hosting);

template <class R>
bool succeeded(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, bool>) {
    return r;
  } else {
    return r.has_value();
  }
}

// fork_as_account below, with the way of making the child and its time
// stated.
template <class Work>
Result<void, PrivError> fork_as_account(const AccountIds& ids, Work&& work, ChildMemory memory,
                                        std::chrono::milliseconds budget) {
  using W = std::remove_reference_t<Work>;
  auto trampoline = [](void* context) noexcept -> bool {
    try {
      return succeeded((*static_cast<W*>(context))());
    } catch (...) {
      return false;
    }
  };
  return fork_as_account(ids, trampoline, const_cast<std::remove_const_t<W>*>(&work), memory, budget);
}
}  // namespace detail

// Runs `work` in a child forked as the account. `work` is called only in the
// child and returns bool or a Result (its error value is discarded); it must
// not allocate. Returns when the child has been collected (or killed and
// given up on).
template <class Work>
Result<void, PrivError> fork_as_account(const AccountIds& ids, Work&& work) {
  return detail::fork_as_account(ids, std::forward<Work>(work), detail::current_child_memory(),
                                 detail::kChildTimeLimit);
}

// ---- Directory-relative calls ---------------------------------------------------------

// A checked entry name, NUL-terminated, held without allocation.
class EntryName {
 public:
  static constexpr std::size_t kMax = 255;
  const char* c_str() const noexcept { return buf_; }
  std::string_view view() const noexcept { return {buf_, len_}; }

 private:
  friend Result<EntryName, IoError> directory_entry_name(std::string_view name) noexcept;
  char buf_[kMax + 1];
  std::size_t len_ = 0;
};

// Refuses (invalid input, no system call) a name that is empty, "." or "..",
// or holds "/" or a NUL byte; a name longer than 255 bytes is ENAMETOOLONG.
Result<EntryName, IoError> directory_entry_name(std::string_view name) noexcept;

// openat(dir, name, flags); close-on-exec is always added.
Result<UniqueFd, IoError> open_in_directory(int dir, std::string_view name, int flags) noexcept;
// A new file, opened write-only: O_CREAT | O_EXCL | O_NOFOLLOW, so an existing
// entry (a symbolic link included) is never reused or followed.
Result<UniqueFd, IoError> create_file_in_directory(int dir, std::string_view name,
                                                   mode_t mode) noexcept;
Result<void, IoError> make_directory_in_directory(int dir, std::string_view name,
                                                  mode_t mode) noexcept;
// unlinkat(dir, name, 0): removes the entry itself, never a link's target.
Result<void, IoError> remove_file_in_directory(int dir, std::string_view name) noexcept;
// renameat within one directory; an existing entry under the new name is
// replaced.
Result<void, IoError> rename_in_directory(int dir, std::string_view old_name,
                                          std::string_view new_name) noexcept;

}  // namespace qorin::core::privs

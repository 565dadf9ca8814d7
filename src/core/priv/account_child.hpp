// The children the agent makes to work for a hosting account.
//
// Everything a child needs is prepared before the fork; the child makes raw
// system calls only, takes its identity, verifies it, closes every inherited
// descriptor, runs the work and ends with _exit. Only its exit status
// crosses back.
//
// The account runs whatever it likes under its own uid, and the kernel lets
// a process signal another whose real or saved uid equals its real or
// effective uid, trace, read or re-limit one whose every id equals its own,
// and renice one whose real or effective uid equals its effective uid. A
// child that runs the agent's own code therefore never holds the account's
// uid as its real or saved uid: those are ids reserved for the agent, which
// no account and no process has (ReservedIds), and the account's ids serve
// only where the work needs them:
//   - a worker (fork_as_account) has the reserved worker uid and the
//     reserved gid as its real, effective and saved ids, the account's group
//     as its one supplementary group, and the account's uid and gid as its
//     file-system ids: the kernel checks and charges every file it opens,
//     makes or changes as the account's own, and the account can neither
//     signal, stop, trace, read, re-limit nor renice it;
//   - the killer (kill_every_process_as) has the reserved killer uid as its
//     real and saved uid and the account's uid as its effective uid for its
//     one kill(-1, SIGKILL), which then reaches every process whose real or
//     saved uid is the account's and nothing else; its very next call takes
//     the killer uid as its effective uid again. In between, the permitted
//     capability it keeps (CAP_SETUID, never effective) keeps the account
//     from renicing, re-prioritising or pinning it;
//   - a program (exec_as_account: tar, a shell) holds the account's ids
//     entirely: a shell resets its effective uid to its real one, so nothing
//     else would run it as the account. Its child is made by the generic
//     spawner, which closes the agent's descriptors, resets the signals and
//     takes the death signal while root; it then execs a small identity
//     changer, so the agent's memory is gone before any id is the account's
//     and a stop sent in that instant holds nothing of the agent's;
//   - a program that works on the agent's behalf for the account (the tar
//     that unpacks a restored home: exec_as_worker) is made the same way but
//     takes the reserved worker uid and gid as all its ids and no
//     supplementary group: the account can neither stop nor trace it, and
//     what it makes is the worker's until the agent hands it over as root.
//
// Every child takes the first steps of core/process/child_setup.hpp while
// root, before its identity changes: its inherited descriptors closed, every
// signal at its default, SIGKILL as its parent-death signal, its parent
// checked, a core limit of 0/0. A change of identity clears the death
// signal, so a worker and the killer take it again, with the check of the
// parent, after their last change. The death signal follows the thread that
// made the child; every caller waits on that thread until the child is
// collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/priv/privs.hpp"
#include "core/process/child_setup.hpp"

namespace qorin::core::privs {

// Exit statuses of a child.
inline constexpr int kExitDropFailed = 76;
inline constexpr int kExitDropUnverified = 77;
inline constexpr int kExitWorkFailed = 78;

// How long a worker may take: a few system calls or one walk of a home. A
// mount of the account's own inside its home can make any of them wait for
// as long as the account likes; the budget ends that.
inline constexpr std::chrono::seconds kChildBudget{10};

// Ids that no account and no process has, for the agent's children.
struct ReservedIds {
  std::uint32_t worker_uid = 0;
  std::uint32_t killer_uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const ReservedIds&) const = default;
};

// The first reserved candidate: the top of the range below 2^31 that no
// tool hands out (useradd's ranges end at 60000 and 600165535 by default,
// container ranges end below 1879048192, and ids from 2^31 up are read as
// negative by some programs).
inline constexpr std::uint32_t kFirstReservedId = 2147483646;
inline constexpr int kReservedCandidates = 64;

// The first candidate c = kFirstReservedId - 2k (worker uid c, killer uid
// c - 1, gid c) that lies above every id login.defs lets useradd hand out
// (UID_MAX, SYS_UID_MAX and SUB_UID_MAX + SUB_UID_COUNT, and their group
// counterparts, with useradd's defaults where a key is unset) and that
// neither `uid_taken` nor `gid_taken` names; nothing when no candidate is
// free.
std::optional<ReservedIds> choose_reserved_ids(std::string_view login_defs,
                                               const std::function<bool(std::uint32_t)>& uid_taken,
                                               const std::function<bool(std::uint32_t)>& gid_taken);

// How a worker is made. Copied: fork, the agent's memory copied. Shared: the
// child runs on the agent's memory while the calling thread waits (as with
// vfork), which spares the copy of the page tables: the work then must not
// allocate or take a lock, as every worker's work must not anyway.
using ChildMemory = core::ChildMemory;

// Shared only while fs.suid_dumpable (its text given) is 0 or 2: with 1 the
// changes of identity in a shared child would make the agent's own memory
// dumpable until the child turns that off again.
bool shares_memory_safely(std::string_view suid_dumpable) noexcept;

// What the agent decides once, at the first call (start-up makes it), so
// that no later change on the host races a child being made: the reserved
// ids (chosen from the host's login.defs, /etc/subuid and /etc/subgid, the
// password and group databases and the running processes), and how workers
// are made (from fs.suid_dumpable; Copied when it cannot be read). Without
// reserved ids every child is refused with NoReservedIds.
struct ChildSettings {
  std::optional<ReservedIds> reserved;
  ChildMemory memory = ChildMemory::Copied;
};
const ChildSettings& child_settings();

// Closes every descriptor from 3 up (child side).
void close_inherited_descriptors() noexcept;

// Parent side: polls for `pid` with pauses of 1 ms doubling to 20 ms; after
// kChildBudget kills it and gives it 5 seconds more to be collected.
Result<void, PrivError> wait_for(pid_t pid);

namespace testing {
// Which child reaches a hold point.
enum class ChildKind { Worker, Killer };
// Called in the child once its identity is taken and verified: a worker's
// before its work, the killer's after its kill. Runs in the child, so it
// must be async-signal-safe. Installed for the whole process; null removes
// it (always, outside tests).
using HoldHook = void (*)(ChildKind kind) noexcept;
void set_hold_hook(HoldHook hook);
}  // namespace testing

namespace detail {
using WorkFn = bool (*)(void* context) noexcept;

// What a child is made for.
enum class Role {
  Worker,
  // Runs its work (one system call) as the first call after taking the
  // account's effective uid, before the identity is verified: the kernel
  // empties the effective set then, and the permitted set keeps CAP_SETUID
  // alone, which keeps the account from re-scheduling the child in that
  // instant and is dropped right after.
  Killer,
};

struct ChildSpec {
  Role role = Role::Worker;
  ChildMemory memory = ChildMemory::Copied;
  std::chrono::milliseconds budget = kChildBudget;
};

Result<void, PrivError> fork_as_account(const AccountIds& ids, const ReservedIds& reserved, WorkFn work,
                                        void* context, const ChildSpec& spec);
Result<void, PrivError> wait_for(pid_t pid, std::chrono::milliseconds budget,
                                 std::chrono::milliseconds kill_window);

template <class R>
bool succeeded(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, bool>) {
    return r;
  } else {
    return r.has_value();
  }
}

// fork_as_account below, with the reserved ids and the child stated.
template <class Work>
Result<void, PrivError> fork_as_account(const AccountIds& ids, const ReservedIds& reserved, Work&& work,
                                        const ChildSpec& spec) {
  using W = std::remove_reference_t<Work>;
  auto trampoline = [](void* context) noexcept -> bool {
    try {
      return succeeded((*static_cast<W*>(context))());
    } catch (...) {
      return false;
    }
  };
  return fork_as_account(ids, reserved, trampoline, const_cast<std::remove_const_t<W>*>(&work), spec);
}

// With the settings the agent decided on.
template <class Work>
Result<void, PrivError> fork_with_settings(const AccountIds& ids, Work&& work, ChildSpec spec) {
  const ChildSettings& settings = child_settings();
  if (!settings.reserved) return Err{PrivError(PrivError::Kind::NoReservedIds)};
  spec.memory = settings.memory;
  return fork_as_account(ids, *settings.reserved, std::forward<Work>(work), spec);
}
}  // namespace detail

// Runs `work` in a worker for the account (see above). `work` is called only
// in the child and returns bool or a Result (its error value is discarded);
// it must not allocate. Returns when the child has been collected, or has
// been killed at the end of `budget` and given up on (TimedOut,
// Uncollected).
//
// Success: the work succeeded. Failures: NoReservedIds (no child made),
// Fork, DropFailed (76), DropVerificationFailed (77), WorkFailed (78),
// Signalled, TimedOut, Uncollected, Wait, UnexpectedWaitStatus,
// UnexpectedExit.
template <class Work>
Result<void, PrivError> fork_as_account(const AccountIds& ids, std::chrono::milliseconds budget, Work&& work) {
  return detail::fork_with_settings(ids, std::forward<Work>(work), detail::ChildSpec{detail::Role::Worker, {}, budget});
}
template <class Work>
Result<void, PrivError> fork_as_account(const AccountIds& ids, Work&& work) {
  return fork_as_account(ids, kChildBudget, std::forward<Work>(work));
}

// A program to run as the account, described before the fork.
struct AccountProgram {
  // The program that takes the ids and then execs `program`: util-linux's
  // setpriv (2.33 or later, for --pdeathsig), at the path the distribution
  // adapter names. An absolute path; empty or relative is WorkFailed.
  std::string identity_changer;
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

// Runs a program as the account. While still root, the child moves
// `stdin_fd` onto descriptor 0 and the null device onto 1 and 2, sets the
// umask, closes every other descriptor, puts every signal back to its
// default with none blocked and takes SIGKILL as its parent-death signal;
// it then execs the identity changer (setpriv), which takes the account's ids entirely
// (its group as the one supplementary group), takes the death signal again
// (the change of ids clears it) and execs the program. The agent's own
// descriptors, 0 included, are never touched. Waits for the child without a
// time limit: this is for long work that a user asked for, never run under
// a process-wide lock.
//
// Success: the program exited 0. Failures: Fork, DropVerificationFailed
// (root's ids, refused without a fork), WorkFailed (the ids could not be
// taken or the program not executed: exit 126 or 127), UnexpectedExit (the
// program's own non-zero status), Signalled, Wait; InvalidInput-like
// refusals (a NUL byte in a text, a relative program) are WorkFailed
// without a fork.
Result<void, PrivError> exec_as_account(const AccountIds& ids, const AccountProgram& program);

// Runs a program exactly as exec_as_account does, but as the reserved
// worker: its real, effective, saved and file-system uid is the worker uid,
// its gids the reserved gid, and it has no supplementary group. No account
// process shares any of its ids, so none can signal, stop, trace or
// re-limit it; what it makes belongs to the worker (and is charged to it).
// It must only be given places that no account can reach.
//
// Success and failures as for exec_as_account, and NoReservedIds (no child
// made) when the agent has no reserved ids.
Result<void, PrivError> exec_as_worker(const AccountProgram& program);

}  // namespace qorin::core::privs

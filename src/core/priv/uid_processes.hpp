// Finding and ending every process of one uid.
//
// A root process that reads pids from /proc and signals them one by one
// loses to a tenant that forks and exits in a loop: each pid is stale before
// it is signalled. kill(-1, SIGKILL) sent with the uid as the sender's
// effective uid reaches every process whose real or saved uid is the uid's
// in one pass over the kernel's process list, and no fork can complete
// during that pass, so nothing of the uid slips through. The sender is the
// killer child of account_child.hpp: its real and saved uid are reserved for
// the agent, so the account can neither stop nor slow it, and the only
// processes it may signal are the uid's: never root's, never another
// account's, never another child of the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/priv/privs.hpp"
#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::privs {

// Whether the text of a /proc/PID/status (or task/TID/status) file
// describes a live task (its "State:" is neither zombie nor dead) whose
// real, effective or saved uid (the first three numbers of its "Uid:"
// line) is `uid`. A text without readable "Uid:" and "Gid:" lines is no
// such task.
bool status_runs_as(std::string_view status, std::uint32_t uid) noexcept;

// The start of a process as the text of its /proc/PID/stat gives it (the
// 22nd field, in clock ticks since boot); nothing when the text cannot be
// read that way (a command name may hold spaces and parentheses: the
// fields are counted from the last ')').
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat) noexcept;

// Now, in the clock ticks since boot that stat_start_ticks counts.
std::uint64_t boot_ticks_now() noexcept;

// The number of processes (never this one, nor pid 1) of which a live task
// has `uid` as its real, effective or saved uid: the scan of
// core/priv/uid_holders.hpp (scan_holders) without a gid, every task read.
// With `started_by`, a process the uid's own kill reaches (its first
// thread's real or saved uid is `uid`) that started in that clock tick or
// later is left out, as is one whose start cannot be read. A process that
// ends while it is read is not counted. Fails only when /proc itself
// cannot be opened or listed.
Result<std::uint32_t, IoError> count_processes_of(std::uint32_t uid,
                                                  std::optional<std::uint64_t> started_by = std::nullopt);

// Makes the killer for `ids`, which calls kill(-1, SIGKILL) as its first
// call with the account's effective uid and then verifies its identity;
// waits for it (a few seconds at most). Success whether or not anything was
// signalled. One killer runs at a time. Refuses root's ids (RootUser /
// RootGroup) without forking; the caller checks that the ids are a hosting
// account's.
Result<void, PrivError> kill_every_process_as(const AccountIds& ids);

}  // namespace qorin::core::privs

// Every process that holds an account's ids, and root's kill of each one.
//
// The kill an account's own uid sends (kill_every_process_as) reaches only
// processes whose real or saved uid is the account's. A process of another
// user that ran a setuid file of the account keeps the account's uid as its
// effective uid alone (setresuid(getuid(), geteuid(), getuid())), out of that
// kill's reach, and a setgid file gives the account's gid the same way; a
// thread may hold ids its process's first thread no longer shows, and the
// first thread may have ended (a zombie) while another runs on: every task
// of a process is read, and a process counts while any live task holds. Such a
// process can still act as the account, so it must end with it: root kills
// it, by pid. A pid read from /proc may be reused before it is signalled, so
// each process is read and signalled through one descriptor of its own
// /proc entry (pidfd_send_signal takes a /proc/PID directory): a process
// that ended meanwhile is never confused with the next one to get its pid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/priv/privs.hpp"
#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::privs {

// What the "Uid:" and "Gid:" lines of one /proc status file say about ids.
struct HeldIds {
  bool live = false;       // neither zombie nor dead
  bool any = false;        // the uid as real, effective or saved uid, or the gid as real, effective or saved gid
  bool reachable = false;  // the uid as real or saved uid: the account's own kill reaches it
  std::uint32_t threads = 1;
};

// Reads a /proc/PID/status (or task/TID/status) text for `ids`. A text
// without readable "Uid:" and "Gid:" lines holds nothing; the file system
// ids are not an identity a signal or a later exec can use, and are left
// out. "Threads:" is 1 when absent (a task's own file has it too).
HeldIds status_holds(std::string_view status, const AccountIds& ids) noexcept;

enum class HolderAction : std::uint8_t {
  Count,  // read only
  Kill,   // SIGKILL, as root, each process found
};

// One pass over /proc for the processes that hold `ids` (status_holds of a
// live task: the process's first thread, or any other of its threads),
// never this process or pid 1. With Kill each one found is sent SIGKILL
// through its /proc descriptor, and only those the signal reached count
// (one that ended meanwhile does not). With `late_after` (a time as
// boot_ticks_now gives it) a process that the account's own kill reaches
// (its first thread's real or saved uid is the account's: kill(-1) checks
// that thread, even a zombie) and that started in that clock tick or later
// is killed but not counted: a root parent started it after the kill (the
// account could not), and a live pool or cron of the account may start the
// next one at once. Holders the account's kill cannot reach always count.
// Fails only when /proc cannot be opened or listed. This one scan serves
// every count and every kill of an account's processes.
Result<std::uint32_t, IoError> scan_holders(const AccountIds& ids, HolderAction action,
                                            std::optional<std::uint64_t> late_after = std::nullopt);

// The processes scan_holders would find now, one line each ("pid 12 php-fpm
// state S ppid 3 uid 1000 1000 1000 gid 1000 1000 1000 start 4711"), at
// most `limit` of them: what an operator needs to see which processes
// outlived every kill. Empty when /proc cannot be listed.
std::string describe_holders(const AccountIds& ids, std::size_t limit = 8);

// scan_holders' count over the tree of `proc_dir` laid out as /proc is
// (PID/status, PID/task/TID/status), for a fake tree in tests.
Result<std::uint32_t, IoError> scan_holders_in(int proc_dir, const AccountIds& ids);

}  // namespace qorin::core::privs

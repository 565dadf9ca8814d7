#include "core/priv/account_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "core/priv/uid_processes.hpp"
#include "core/process/child_setup.hpp"
#include "core/process/spawn.hpp"
#include "core/text/decimal.hpp"

namespace qorin::core::privs {

namespace {

constexpr auto kKillWindow = std::chrono::seconds(5);
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kPauseCeiling = std::chrono::milliseconds(20);

std::atomic<testing::HoldHook> g_hold_hook{nullptr};

// ---- Choosing the reserved ids -------------------------------------------------------------

// The highest id of `kind` ("UID" or "GID") that useradd may hand out under
// this login.defs, subordinate ranges included; useradd's defaults apply to
// the keys that are unset.
std::uint64_t highest_handed_out(std::string_view defs, const std::string& kind) {
  const auto value = [&](const std::string& key, std::uint32_t fallback) -> std::uint64_t {
    return login_defs_value(defs, key).value_or(fallback);
  };
  return std::max({value(kind + "_MAX", 60000), value("SYS_" + kind + "_MAX", 999),
                   value("SUB_" + kind + "_MAX", 600100000) + value("SUB_" + kind + "_COUNT", 65536)});
}

// Whether a line "name:start:count" of /etc/subuid or /etc/subgid gives `id`
// to someone.
bool subordinate_range_holds(std::string_view text, std::uint32_t id) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first + 1);
    const std::size_t second = line.find(':');
    if (second == std::string_view::npos) continue;
    const auto start = text::parse_u32(line.substr(0, second));
    const auto count = text::parse_u32(line.substr(second + 1));
    if (start && count && id >= *start && std::uint64_t{id} < std::uint64_t{*start} + *count) return true;
  }
  return false;
}

// Whether the database names the id; a lookup that fails other than by
// finding nothing counts as a yes, so that a doubtful id is never taken.
template <class Entry, class Lookup>
bool database_names(std::uint32_t id, Lookup lookup) {
  std::vector<char> buffer(65536, '\0');
  Entry entry{};
  Entry* found = nullptr;
  const int rc = lookup(id, &entry, buffer.data(), buffer.size(), &found);
  if (found != nullptr) return true;
  return !(rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM);
}

bool host_uid_taken(std::uint32_t uid) {
  if (database_names<struct passwd>(uid, ::getpwuid_r)) return true;
  if (subordinate_range_holds(detail::read_text_file("/etc/subuid"), uid)) return true;
  const auto running = count_processes_of(uid);
  return !running || *running != 0;
}

bool host_gid_taken(std::uint32_t gid) {
  return database_names<struct group>(gid, ::getgrgid_r) ||
         subordinate_range_holds(detail::read_text_file("/etc/subgid"), gid);
}

ChildMemory memory_from_host() {
  UniqueFd fd(::open("/proc/sys/fs/suid_dumpable", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ChildMemory::Copied;
  char text[16];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return ChildMemory::Copied;
  return shares_memory_safely(std::string_view(text, static_cast<std::size_t>(n))) ? ChildMemory::Shared
                                                                                  : ChildMemory::Copied;
}

}  // namespace

std::optional<ReservedIds> choose_reserved_ids(std::string_view login_defs,
                                               const std::function<bool(std::uint32_t)>& uid_taken,
                                               const std::function<bool(std::uint32_t)>& gid_taken) {
  const std::uint64_t uid_top = highest_handed_out(login_defs, "UID");
  const std::uint64_t gid_top = highest_handed_out(login_defs, "GID");
  for (int k = 0; k < kReservedCandidates; ++k) {
    const std::uint32_t c = kFirstReservedId - 2u * static_cast<std::uint32_t>(k);
    const ReservedIds ids{c, c - 1, c};
    if (ids.killer_uid <= uid_top || ids.gid <= gid_top) return std::nullopt;
    if (uid_taken(ids.worker_uid) || uid_taken(ids.killer_uid) || gid_taken(ids.gid)) continue;
    return ids;
  }
  return std::nullopt;
}

bool shares_memory_safely(std::string_view suid_dumpable) noexcept {
  while (!suid_dumpable.empty() && (suid_dumpable.back() == '\n' || suid_dumpable.back() == ' ')) {
    suid_dumpable.remove_suffix(1);
  }
  return suid_dumpable == "0" || suid_dumpable == "2";
}

const ChildSettings& child_settings() {
  static const ChildSettings settings = [] {
    ChildSettings decided;
    decided.reserved = choose_reserved_ids(read_login_defs(), host_uid_taken, host_gid_taken);
    decided.memory = memory_from_host();
    return decided;
  }();
  return settings;
}

void testing::set_hold_hook(HoldHook hook) { g_hold_hook.store(hook); }

// ---- The child's side -----------------------------------------------------------------------
//
// Raw system calls only: in a forked child only this thread exists (and a
// shared child runs on the agent's memory), and the C library's wrappers of
// the id calls would try to coordinate the ids across threads.

void close_inherited_descriptors() noexcept { close_descriptors_from_3(-1); }

namespace {

// The identity a child must end with.
struct Identity {
  uid_t ruid, euid, suid, fsuid;
  gid_t rgid, egid, sgid, fsgid;
  gid_t group;  // the one supplementary group
};

bool set_capabilities(std::uint32_t bits) noexcept {
  struct __user_cap_header_struct header {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  caps[0].effective = caps[0].permitted = bits;
  return ::syscall(SYS_capset, &header, caps) == 0;
}

bool holds_no_capability() noexcept {
  struct __user_cap_header_struct header {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  bool none = ::syscall(SYS_capget, &header, caps) == 0;
  for (const auto& c : caps) none = none && c.effective == 0 && c.permitted == 0;
  return none;
}

bool set_groups(gid_t group) noexcept { return ::syscall(SYS_setgroups, 1, &group) == 0; }

// A worker: the reserved ids, the account's file-system ids. setresuid sets
// the file-system uid to the new effective one, so the file-system uid is
// set afterwards, with CAP_SETUID kept for that one call only.
bool take_worker_identity(const AccountIds& ids, const ReservedIds& reserved) noexcept {
  const gid_t rg = reserved.gid;
  const uid_t ru = reserved.worker_uid;
  if (!set_groups(ids.gid) || ::syscall(SYS_setresgid, rg, rg, rg) != 0) return false;
  // Gives the previous id back whether or not it changed; the verification
  // reads the outcome.
  ::syscall(SYS_setfsgid, static_cast<gid_t>(ids.gid));
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::syscall(SYS_setresuid, ru, ru, ru) != 0 ||
      !set_capabilities(1u << CAP_SETUID)) {
    return false;
  }
  ::syscall(SYS_setfsuid, static_cast<uid_t>(ids.uid));
  return set_capabilities(0) && ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0;
}

// Whether setresuid from here to ids that are all non-zero is bound to clear
// every capability: the caller is root in all three uids and no securebit
// (keep-caps, no-setuid-fixup) asks the kernel to keep any.
bool capabilities_go_with_root() noexcept {
  uid_t r = 1, e = 1, s = 1;
  return ::syscall(SYS_getresuid, &r, &e, &s) == 0 && r == 0 && e == 0 && s == 0 &&
         ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) == 0;
}

// The identity as read back, and whether it is `want` with nothing more:
// one supplementary group at most, no capability, no way back to root, not
// attachable or dumpable.
bool identity_holds(const Identity& want) noexcept {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  const bool ids_read = ::syscall(SYS_getresuid, &ruid, &euid, &suid) == 0 &&
                        ::syscall(SYS_getresgid, &rgid, &egid, &sgid) == 0;
  // An invalid id changes nothing and gives the current one back.
  const auto fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  const auto fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  gid_t groups[32];
  const long ngroups = ::syscall(SYS_getgroups, 32, groups);
  const bool undumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
  const bool keeps_nothing = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) == 0;
  const bool regained_root = ::syscall(SYS_setuid, 0) == 0;
  return ids_read && ruid == want.ruid && euid == want.euid && suid == want.suid && fsuid == want.fsuid &&
         rgid == want.rgid && egid == want.egid && sgid == want.sgid && fsgid == want.fsgid &&
         ngroups >= 0 && (ngroups == 0 || (ngroups == 1 && groups[0] == want.group)) &&
         holds_no_capability() && undumpable && keeps_nothing && !regained_root;
}

// After the last change of identity (each change clears the parent-death
// signal and resets the dumpable flag): not attachable, killed with the
// agent, and gone at once if the agent already is.
bool settle(pid_t parent) noexcept {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 &&
         ::syscall(SYS_getppid) == parent;
}

// The ordinary policy at nice 0.
bool default_scheduling() noexcept {
  const struct sched_param none {};
  return ::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &none) == 0 &&
         ::syscall(SYS_setpriority, PRIO_PROCESS, 0, 0) == 0;
}

void hold(testing::ChildKind kind) noexcept {
  if (const auto hook = g_hold_hook.load()) hook(kind);
}

}  // namespace

namespace detail {

namespace {

Result<void, PrivError> decode(int status);

// What a child reads; it lives in the frame of the caller, which cannot
// return before the child is gone.
struct ChildCall {
  const AccountIds* ids;
  const ReservedIds* reserved;
  Role role;
  WorkFn work;
  void* context;
  // No streams to move and no report descriptor: the exit status is the
  // report.
  ChildStart start;
};

[[noreturn, gnu::no_sanitize_address]] void run_worker(const ChildCall& call) noexcept {
  const AccountIds& ids = *call.ids;
  const ReservedIds& reserved = *call.reserved;
  if (!take_worker_identity(ids, reserved)) ::_exit(kExitDropFailed);
  if (!settle(call.start.parent)) ::_exit(kExitDropFailed);
  const uid_t ru = reserved.worker_uid;
  const gid_t rg = reserved.gid;
  if (!identity_holds({ru, ru, ru, ids.uid, rg, rg, rg, ids.gid, ids.gid})) ::_exit(kExitDropUnverified);
  hold(testing::ChildKind::Worker);
  ::_exit(call.work(call.context) ? 0 : kExitWorkFailed);
}

[[noreturn, gnu::no_sanitize_address]] void run_killer(const ChildCall& call) noexcept {
  const AccountIds& ids = *call.ids;
  const uid_t rk = call.reserved->killer_uid;
  const gid_t rg = call.reserved->gid;
  if (!capabilities_go_with_root()) ::_exit(kExitDropUnverified);
  // While its effective uid is the account's, the account could renice the
  // killer, give it the idle policy or pin it to one CPU, were it not for
  // the kernel's rule that a process whose permitted capabilities are not
  // among the caller's is re-scheduled by CAP_SYS_NICE alone. The killer
  // keeps CAP_SETUID in its permitted set across the change, where it
  // grants nothing (the effective set is emptied, CAP_KILL is kept by
  // neither); it drops it right after. Its scheduling is set, while root,
  // to the ordinary one, whatever the calling thread had.
  if (!default_scheduling()) ::_exit(kExitDropFailed);
  if (!set_groups(ids.gid) || ::syscall(SYS_setresgid, rg, rg, rg) != 0) ::_exit(kExitDropFailed);
  if (!set_capabilities(1u << CAP_SETUID) || ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_setresuid, rk, static_cast<uid_t>(ids.uid), rk) != 0) {
    ::_exit(kExitDropFailed);
  }
  // The first call with the account's effective uid: the work.
  const bool worked = call.work(call.context);
  if (::syscall(SYS_setresuid, static_cast<uid_t>(-1), rk, static_cast<uid_t>(-1)) != 0 ||
      !set_capabilities(0) || ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
    ::_exit(kExitDropFailed);
  }
  if (!settle(call.start.parent)) ::_exit(kExitDropFailed);
  if (!identity_holds({rk, rk, rk, rk, rg, rg, rg, rg, ids.gid})) ::_exit(kExitDropUnverified);
  hold(testing::ChildKind::Killer);
  ::_exit(worked ? 0 : kExitWorkFailed);
}

[[noreturn, gnu::no_sanitize_address]] void run_child(const ChildCall& call) noexcept {
  // From here to _exit: async-signal-safe calls only. Ids built by hand
  // never went through `resolve`; root's are refused before any change.
  if (call.ids->uid == 0 || call.ids->gid == 0 || call.reserved->worker_uid == 0 ||
      call.reserved->killer_uid == 0 || call.reserved->gid == 0) {
    ::_exit(kExitDropUnverified);
  }
  // The first steps of every child, while root (child_setup.hpp); the
  // identity comes after them.
  if (!prepare_child(call.start)) ::_exit(kExitDropFailed);
  if (call.role == Role::Killer) run_killer(call);
  run_worker(call);
}

// A shared-memory child that could not arm its timer ends with this before
// it drops or works: the call is then made again with a copied child, which
// the caller times itself.
constexpr int kExitNoTimer = 79;

struct SharedChild {
  ChildCall call;
  struct itimerspec deadline;
};

// Not instrumented, as the program child is not (core/process/spawn.cpp):
// the sanitizer would look for the agent's thread stack here.
[[gnu::no_sanitize_address]] int shared_child_main(void* argument) noexcept {
  const auto& child = *static_cast<const SharedChild*>(argument);
  // A process timer of the child's own; it ends with the child.
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  int timer = -1;
  if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0 ||
      ::syscall(SYS_timer_settime, timer, 0, &child.deadline, nullptr) != 0) {
    ::_exit(kExitNoTimer);
  }
  // Every signal stays blocked until run_child has put each back to its
  // default action; a fault raised meanwhile, whatever the mask, ends the
  // child with the kernel's default action.
  run_child(child.call);
}

[[gnu::no_sanitize_address]] int forked_child_main(void* argument) noexcept {
  run_child(*static_cast<const ChildCall*>(argument));
}

Result<void, PrivError> forked_call(const ChildCall& call, std::chrono::milliseconds budget) {
  auto pid = start_child(forked_child_main, const_cast<ChildCall*>(&call), ChildMemory::Copied);
  if (!pid) return Err{PrivError(PrivError::Kind::Fork, pid.error().raw_os_error())};
  return detail::wait_for(*pid, budget, kKillWindow);
}

// The child shares the agent's memory and the caller's thread stays
// suspended until it has exited (as with vfork), so the call costs no copy
// of the agent's page tables and no thread. The suspended caller cannot
// time the child: the child arms, while still root, a timer of its own
// that sends it SIGKILL at the deadline.
Result<void, PrivError> shared_memory_call(const ChildCall& call, std::chrono::milliseconds budget) {
  SharedChild child{call, {}};
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(budget);
  child.deadline.it_value.tv_sec = static_cast<time_t>(whole.count());
  child.deadline.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(budget - whole).count());

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto made = start_child(shared_child_main, &child, ChildMemory::Shared);
  if (!made) return Err{PrivError(PrivError::Kind::Fork, made.error().raw_os_error())};
  const pid_t pid = *made;

  // The child has exited: it is only to be collected.
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return Err{PrivError(PrivError::Kind::Wait, errno)};
  }
  if (status == (kExitNoTimer << 8)) return forked_call(call, budget);
  // Killed at or after its deadline: its own timer.
  if ((status & 0x7f) == SIGKILL && Clock::now() - started >= budget) {
    return Err{PrivError(PrivError::Kind::TimedOut)};
  }
  return decode(status);
}

}  // namespace

Result<void, PrivError> fork_as_account(const AccountIds& ids, const ReservedIds& reserved, WorkFn work,
                                        void* context, const ChildSpec& spec) {
  ChildCall call{&ids, &reserved, spec.role, work, context, {}};
  call.start.parent = ::getpid();
  if (spec.memory == ChildMemory::Shared) return shared_memory_call(call, spec.budget);
  return forked_call(call, spec.budget);
}

namespace {

enum class Poll { Collected, Running, Failed };

Poll poll_child(pid_t pid, int& status, int& error) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Poll::Collected;
    if (r == 0) return Poll::Running;
    if (errno == EINTR) continue;
    error = errno;
    return Poll::Failed;
  }
}

Result<void, PrivError> decode(int status) {
  const int low = status & 0x7f;
  if (low >= 1 && low <= 126) return Err{PrivError(PrivError::Kind::Signalled, low)};
  if (low != 0) return Err{PrivError(PrivError::Kind::UnexpectedWaitStatus, status)};
  switch (const int code = (status >> 8) & 0xff) {
    case 0:
      return Unit{};
    case kExitDropFailed:
      return Err{PrivError(PrivError::Kind::DropFailed)};
    case kExitDropUnverified:
      return Err{PrivError(PrivError::Kind::DropVerificationFailed)};
    case kExitWorkFailed:
      return Err{PrivError(PrivError::Kind::WorkFailed)};
    default:
      return Err{PrivError(PrivError::Kind::UnexpectedExit, code)};
  }
}

}  // namespace

Result<void, PrivError> wait_for(pid_t pid, std::chrono::milliseconds budget,
                                 std::chrono::milliseconds kill_window) {
  using Clock = std::chrono::steady_clock;
  if (pid <= 0) return Err{PrivError(PrivError::Kind::Wait, EINVAL)};

  auto deadline = Clock::now() + budget;
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
  int status = 0;
  int error = 0;
  // Readable once the child has exited: the wait ends with the child, not
  // at the next pause (most children here live well under a millisecond).
  // Without one (an old kernel) the pauses alone pace the polls.
  UniqueFd exited;
#ifdef SYS_pidfd_open
  if (const long fd = ::syscall(SYS_pidfd_open, pid, 0); fd >= 0) exited = UniqueFd(static_cast<int>(fd));
#endif
  for (;;) {
    switch (poll_child(pid, status, error)) {
      case Poll::Collected:
        return decode(status);
      case Poll::Failed:
        return Err{PrivError(PrivError::Kind::Wait, error)};
      case Poll::Running:
        break;
    }
    if (Clock::now() >= deadline) break;
    if (exited.valid()) {
      struct pollfd exit_fd = {exited.get(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const auto ceiling = std::chrono::milliseconds(kPauseCeiling).count();
      (void)::poll(&exit_fd, 1, static_cast<int>(std::clamp<long long>(left, 0, ceiling)));
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min<Clock::duration>(pause * 2, kPauseCeiling);
    }
  }

  ::kill(pid, SIGKILL);
  deadline = Clock::now() + kill_window;
  pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
  for (;;) {
    switch (poll_child(pid, status, error)) {
      case Poll::Collected:
        return Err{PrivError(PrivError::Kind::TimedOut)};
      case Poll::Failed:
        return Err{PrivError(PrivError::Kind::Wait, error)};
      case Poll::Running:
        break;
    }
    if (Clock::now() >= deadline) return Err{PrivError(PrivError::Kind::Uncollected)};
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, kPauseCeiling);
  }
}

namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// What the identity changer's exit statuses mean besides the program's own:
// it could not take the ids or could not execute the program.
constexpr int kChangerCannotExecute = 126;
constexpr int kChangerFailed = 127;

Result<void, PrivError> decode_program(int status) {
  if (WIFSIGNALED(status)) return Err{PrivError(PrivError::Kind::Signalled, WTERMSIG(status))};
  if (!WIFEXITED(status)) return Err{PrivError(PrivError::Kind::UnexpectedWaitStatus, status)};
  switch (const int code = WEXITSTATUS(status)) {
    case 0:
      return Unit{};
    case kChangerCannotExecute:
    case kChangerFailed:
      return Err{PrivError(PrivError::Kind::WorkFailed)};
    default:
      return Err{PrivError(PrivError::Kind::UnexpectedExit, code)};
  }
}

// Runs `program` with `uid` and `gid` as every one of its ids and `groups`
// (the identity changer's option) as its supplementary groups.
Result<void, PrivError> exec_with_ids(std::uint32_t uid, std::uint32_t gid, const std::string& groups,
                                      const AccountProgram& program) {
  if (uid == 0 || gid == 0) return Err{PrivError(PrivError::Kind::DropVerificationFailed)};
  for (const std::string* path : {&program.identity_changer, &program.program}) {
    if (path->empty() || path->front() != '/' || holds_nul(*path)) {
      return Err{PrivError(PrivError::Kind::WorkFailed)};
    }
  }
  // The identity changer takes the ids in a process of its own memory: the
  // agent's is gone from the child before it becomes the account (or the
  // worker).
  process::ChildCommand command{program.identity_changer};
  command.env_clear()
      .args({"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), groups, "--pdeathsig=SIGKILL",
             "--", program.program})
      .args(program.args)
      .set_stdin(program.stdin_fd >= 0 ? process::Stdio::from_fd(program.stdin_fd) : process::Stdio::null())
      .set_stdout(process::Stdio::null())
      .set_stderr(process::Stdio::null())
      .file_mask(program.umask);
  for (const auto& e : program.env) {
    const std::size_t equals = e.find('=');
    if (equals == std::string::npos || equals == 0) return Err{PrivError(PrivError::Kind::WorkFailed)};
    command.env(e.substr(0, equals), e.substr(equals + 1));
  }
  // The spawner's child closes the agent's descriptors, resets every signal,
  // takes the death signal and checks its parent while it is root, and
  // replaces the agent's memory with the changer's at its exec; only then
  // does it take the ids it runs the program with.
  auto child = command.spawn();
  if (!child) {
    if (child.error().kind() == IoError::Kind::InvalidInput) return Err{PrivError(PrivError::Kind::WorkFailed)};
    return Err{PrivError(PrivError::Kind::Fork, child.error().raw_os_error())};
  }
  auto status = child->wait_status();
  if (!status) return Err{PrivError(PrivError::Kind::Wait, status.error().raw_os_error())};
  return decode_program(*status);
}

}  // namespace

}  // namespace detail

Result<void, PrivError> wait_for(pid_t pid) { return detail::wait_for(pid, kChildBudget, kKillWindow); }

Result<void, PrivError> exec_as_account(const AccountIds& ids, const AccountProgram& program) {
  return detail::exec_with_ids(ids.uid, ids.gid, "--groups=" + std::to_string(ids.gid), program);
}

Result<void, PrivError> exec_as_worker(const AccountProgram& program) {
  const ChildSettings& settings = child_settings();
  if (!settings.reserved) return Err{PrivError(PrivError::Kind::NoReservedIds)};
  return detail::exec_with_ids(settings.reserved->worker_uid, settings.reserved->gid, "--clear-groups", program);
}

}  // namespace qorin::core::privs

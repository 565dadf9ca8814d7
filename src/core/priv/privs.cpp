#include "core/priv/privs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core/paths.hpp"
#include "core/text/decimal.hpp"

namespace qorin::core::privs {

namespace {

constexpr std::size_t kLookupBufferCap = 65536;
constexpr auto kKillWindow = std::chrono::seconds(5);
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kPauseCeiling = std::chrono::milliseconds(20);

std::string with_value(const char* text, std::int32_t value) {
  return std::string(text) + std::to_string(value);
}

std::size_t initial_buffer(int sysconf_name) {
  long suggested = ::sysconf(sysconf_name);
  return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

bool means_absent(int err) {
  return err == EPERM || err == ENOENT || err == ESRCH || err == EBADF;
}

// Opened close-on-exec (a stream would not be), so that a program started by
// another thread meanwhile does not inherit it. A file that cannot be read
// to its end counts as empty.
std::string read_login_defs() {
  UniqueFd fd(::open("/etc/login.defs", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

}  // namespace

// ---- PrivError ----------------------------------------------------------------------------

std::string PrivError::message() const {
  switch (kind_) {
    case Kind::NoSuchAccount:
      return "no such account";
    case Kind::AccountLookup:
      return with_value("account lookup failed: errno ", value_);
    case Kind::RootUser:
      return "account resolves to the root user";
    case Kind::RootGroup:
      return "account resolves to the root group";
    case Kind::BelowIdFloor:
      return "account is a system account, not a hosting account";
    case Kind::Fork:
      return with_value("fork failed: errno ", value_);
    case Kind::NoSuchGroup:
      return "no such group";
    case Kind::GroupLookup:
      return with_value("group lookup failed: errno ", value_);
    case Kind::DropFailed:
      return "privilege drop failed in child";
    case Kind::DropVerificationFailed:
      return "privilege drop verification failed in child";
    case Kind::WorkFailed:
      return "work failed while running as the account";
    case Kind::Signalled:
      return with_value("child terminated by signal ", value_);
    case Kind::TimedOut:
      return "child did not finish in time and was killed";
    case Kind::Uncollected:
      return "child was killed but could not be collected";
    case Kind::Wait:
      return with_value("waiting for child failed: errno ", value_);
    case Kind::UnexpectedWaitStatus:
      return with_value("child neither exited nor was killed: raw wait status ", value_);
    case Kind::UnexpectedExit:
      return with_value("child exited with unexpected status ", value_);
    case Kind::AboveIdCeiling:
      return "account's ids lie above the hosting range, not a hosting account";
    case Kind::ForeignHome:
      return "account's home is not its own directory under /home, not a hosting account";
  }
  return "unknown privilege error";
}

// ---- Identity lookups -----------------------------------------------------------------------

namespace {

// The value of the first line of login.defs whose first token is `key` and
// whose second is a non-zero decimal.
std::optional<std::uint32_t> login_defs_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view tokens[2];
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 2) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      tokens[count++] = line.substr(i, j - i);
      i = j;
    }
    if (count != 2 || tokens[0] != key) continue;
    if (auto value = text::parse_u32(tokens[1]); value && *value != 0) return *value;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t id_floor(std::string_view text, std::string_view key) {
  return login_defs_value(text, key).value_or(1000);
}

std::uint32_t id_ceiling(std::string_view text, std::string_view key) {
  return login_defs_value(text, key).value_or(60000);
}

namespace detail {

Result<AccountIds, PrivError> resolve_account(std::string_view name) {
  return resolve_account(name, false);
}

Result<AccountIds, PrivError> resolve_account(std::string_view name, bool hosting) {
  if (name.find('\0') != std::string_view::npos) return Err{PrivError(PrivError::Kind::NoSuchAccount)};
  const std::string cname(name);
  std::vector<char> buffer(initial_buffer(_SC_GETPW_R_SIZE_MAX), '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwnam_r(cname.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      if (buffer.size() * 2 > kLookupBufferCap) {
        return Err{PrivError(PrivError::Kind::AccountLookup, ERANGE)};
      }
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    if (rc != 0) {
      if (means_absent(rc)) return Err{PrivError(PrivError::Kind::NoSuchAccount)};
      return Err{PrivError(PrivError::Kind::AccountLookup, rc)};
    }
    break;
  }
  if (found == nullptr) return Err{PrivError(PrivError::Kind::NoSuchAccount)};
  const std::uint32_t uid = found->pw_uid;
  const std::uint32_t gid = found->pw_gid;

  const std::string defs = read_login_defs();
  const std::uint32_t uid_floor = id_floor(defs, "UID_MIN");
  const std::uint32_t gid_floor = id_floor(defs, "GID_MIN");
  if (uid == 0) return Err{PrivError(PrivError::Kind::RootUser)};
  if (gid == 0) return Err{PrivError(PrivError::Kind::RootGroup)};
  if (uid < uid_floor || gid < gid_floor) return Err{PrivError(PrivError::Kind::BelowIdFloor)};
  if (hosting) {
    if (uid > id_ceiling(defs, "UID_MAX") || gid > id_ceiling(defs, "GID_MAX")) {
      return Err{PrivError(PrivError::Kind::AboveIdCeiling)};
    }
    const std::string_view home = found->pw_dir == nullptr ? std::string_view() : found->pw_dir;
    const std::string_view root = agent_paths::AgentPaths::kHomeRoot;
    if (home.size() != root.size() + 1 + name.size() || home.substr(0, root.size()) != root ||
        home[root.size()] != '/' || home.substr(root.size() + 1) != name) {
      return Err{PrivError(PrivError::Kind::ForeignHome)};
    }
  }
  return AccountIds{uid, gid};
}

}  // namespace detail

Result<AccountIds, PrivError> AccountIds::resolve(const validation::AccountName& account) {
  return detail::resolve_account(account.as_str());
}

Result<AccountIds, PrivError> AccountIds::resolve_hosting(const validation::AccountName& account) {
  return detail::resolve_account(account.as_str(), true);
}

Result<GroupId, PrivError> GroupId::resolve(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Err{PrivError(PrivError::Kind::NoSuchGroup)};
  const std::string cname(name);
  std::vector<char> buffer(initial_buffer(_SC_GETGR_R_SIZE_MAX), '\0');
  struct group entry {};
  struct group* found = nullptr;
  for (;;) {
    int rc = ::getgrnam_r(cname.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      if (buffer.size() * 2 > kLookupBufferCap) {
        return Err{PrivError(PrivError::Kind::GroupLookup, ERANGE)};
      }
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    if (rc != 0) {
      if (means_absent(rc)) return Err{PrivError(PrivError::Kind::NoSuchGroup)};
      return Err{PrivError(PrivError::Kind::GroupLookup, rc)};
    }
    break;
  }
  if (found == nullptr) return Err{PrivError(PrivError::Kind::NoSuchGroup)};
  if (found->gr_gid == 0) return Err{PrivError(PrivError::Kind::RootGroup)};
  return GroupId(found->gr_gid);
}

// ---- The child's side ---------------------------------------------------------------------------

Result<void, int> drop_to(const AccountIds& ids) noexcept {
  // Raw system calls: in the forked child only this thread exists, and the C
  // library's wrappers would try to coordinate the ids across threads.
  const gid_t group = ids.gid;
  if (::syscall(SYS_setgroups, 1, &group) != 0) return Err{kExitDropFailed};
  if (::syscall(SYS_setgid, static_cast<gid_t>(ids.gid)) != 0) return Err{kExitDropFailed};
  if (::syscall(SYS_setuid, static_cast<uid_t>(ids.uid)) != 0) return Err{kExitDropFailed};

  // Changing the user id makes the kernel reset the dumpable flag only to the
  // fs.suid_dumpable setting; with that set to 1 the account could attach to
  // this child and read the copy of the agent's memory it still holds.
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
                          ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;

  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  const bool ids_read = ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0;
  gid_t groups[32];
  const int ngroups = ::getgroups(32, groups);
  // A caller running with keep-caps (or without setuid fix-up) keeps its
  // capabilities across setuid; the drop only holds with none left.
  struct __user_cap_header_struct header {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  bool no_capabilities = ::syscall(SYS_capget, &header, caps) == 0;
  for (const auto& c : caps) no_capabilities = no_capabilities && c.effective == 0 && c.permitted == 0;
  const bool regained_root = ::syscall(SYS_setuid, 0) == 0;

  // Ids built by hand never went through `resolve`; the root group passes
  // every other check, so it is refused here as well as root itself.
  const bool holds = ids.uid != 0 && ids.gid != 0 && ids_read && ruid == ids.uid && euid == ids.uid && suid == ids.uid &&
                     rgid == ids.gid && egid == ids.gid && sgid == ids.gid && ngroups >= 0 &&
                     (ngroups == 0 || (ngroups == 1 && groups[0] == ids.gid)) && no_capabilities &&
                     undumpable && !regained_root;
  if (!holds) return Err{kExitDropUnverified};
  return Unit{};
}

void close_inherited_descriptors() noexcept {
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  long end = 65536;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 65536) {
    end = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = 3; fd < end; ++fd) ::close(static_cast<int>(fd));
}

IoError last_errno() noexcept { return IoError::last(); }

// ---- Forking and waiting --------------------------------------------------------------------------

namespace detail {

namespace {

Result<void, PrivError> decode(int status);

// What the child of a shared-memory call reads; it lives in the frame of the
// caller, which cannot return before the child is gone.
struct ChildCall {
  const AccountIds* ids;
  WorkFn work;
  void* context;
};

[[noreturn]] void run_child(const ChildCall& call) noexcept {
  // From here to _exit: async-signal-safe calls only.
  auto dropped = drop_to(*call.ids);
  if (!dropped) ::_exit(dropped.error());
  close_inherited_descriptors();
  ::_exit(call.work(call.context) ? 0 : kExitWorkFailed);
}

// A shared-memory child that could not arm its timer ends with this before
// it drops or works: the call is then made again with a copied child, which
// the caller times itself.
constexpr int kExitNoTimer = 79;

struct SharedChild {
  ChildCall call;
  struct itimerspec deadline;
};

int shared_child_main(void* argument) noexcept {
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

  // Every signal stays blocked (the caller blocked them all before the
  // clone), so nothing the account sends runs one of the agent's handlers
  // here, on the agent's own memory. A fault is raised whatever the mask:
  // it must end the child, not enter a handler of the agent.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  run_child(child.call);
}

Result<void, PrivError> forked_call(const AccountIds& ids, WorkFn work, void* context,
                                    std::chrono::milliseconds budget) {
  const pid_t pid = ::fork();
  if (pid < 0) return Err{PrivError(PrivError::Kind::Fork, last_errno().raw_os_error())};
  if (pid == 0) run_child(ChildCall{&ids, work, context});
  return detail::wait_for(pid, budget, kKillWindow);
}

// A mapping for the child's stack, with an inaccessible page below it so
// that an overflow faults instead of writing into the agent's memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  static constexpr std::size_t kGuard = 4096;

  ChildStack() {
    void* base = ::mmap(nullptr, kSize + kGuard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    if (::mprotect(base, kGuard, PROT_NONE) != 0) {
      ::munmap(base, kSize + kGuard);
      return;
    }
    base_ = static_cast<char*>(base);
  }
  ~ChildStack() {
    if (base_ == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
    // The child ended without unwinding its frames: their poisoned guards
    // would otherwise stay on whatever is mapped here next.
    __asan_unpoison_memory_region(base_ + kGuard, kSize);
#endif
    ::munmap(base_, kSize + kGuard);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool valid() const { return base_ != nullptr; }
  void* top() const { return base_ + kSize + kGuard; }

 private:
  char* base_ = nullptr;
};

// The calling thread's signal mask with every signal blocked, put back when
// the scope ends.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// The child shares the agent's memory and the caller's thread stays
// suspended until it has exited (as with vfork), so the call costs no copy
// of the agent's page tables and no thread. The suspended caller cannot
// time the child: the child arms, while still root, a timer of its own
// that sends it SIGKILL at the deadline. The account cannot remove that
// timer, and SIGKILL also ends a child the account stopped.
Result<void, PrivError> shared_memory_call(const AccountIds& ids, WorkFn work, void* context,
                                           std::chrono::milliseconds budget) {
  ChildStack stack;
  if (!stack.valid()) return Err{PrivError(PrivError::Kind::Fork, last_errno().raw_os_error())};
  SharedChild child{ChildCall{&ids, work, context}, {}};
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(budget);
  child.deadline.it_value.tv_sec = static_cast<time_t>(whole.count());
  child.deadline.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(budget - whole).count());

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  pid_t pid = -1;
  int clone_error = 0;
  {
    const AllSignalsBlocked blocked;
    pid = ::clone(shared_child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    if (pid < 0) clone_error = errno;
  }
  if (pid < 0) return Err{PrivError(PrivError::Kind::Fork, clone_error)};

  // The child has exited: it is only to be collected.
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return Err{PrivError(PrivError::Kind::Wait, errno)};
  }
  // Killed at or after its deadline: its own timer (the account may have
  // sent a SIGKILL of its own, with the same outcome for the caller).
  if (status == (kExitNoTimer << 8)) return forked_call(ids, work, context, budget);
  if ((status & 0x7f) == SIGKILL && Clock::now() - started >= budget) {
    return Err{PrivError(PrivError::Kind::TimedOut)};
  }
  return decode(status);
}

}  // namespace

bool shares_memory_safely(std::string_view suid_dumpable) noexcept {
  // Between its setuid and its own PR_SET_DUMPABLE the child's memory (the
  // agent's, here) has the dumpable state fs.suid_dumpable gives; only 1
  // would let the account attach to it in that moment.
  while (!suid_dumpable.empty() && is_space(suid_dumpable.back())) suid_dumpable.remove_suffix(1);
  return suid_dumpable == "0" || suid_dumpable == "2";
}

ChildMemory current_child_memory() {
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

Result<void, PrivError> fork_as_account(const AccountIds& ids, WorkFn work, void* context,
                                        ChildMemory memory, std::chrono::milliseconds budget) {
  if (memory == ChildMemory::Shared) return shared_memory_call(ids, work, context, budget);
  return forked_call(ids, work, context, budget);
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

// A descriptor numbered 0 to 2 would be overwritten by another of the
// child's dup2 calls before it is used: lift it above the standard streams.
Result<UniqueFd, IoError> lifted_copy(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Err{IoError::last()};
  return UniqueFd(copy);
}

}  // namespace

Result<void, PrivError> exec_as_account(const AccountIds& ids, const AccountProgram& program) {
  // Everything the child touches is built here, before the fork.
  if (program.program.empty() || program.program.front() != '/' || holds_nul(program.program)) {
    return Err{PrivError(PrivError::Kind::WorkFailed)};
  }
  for (const auto& a : program.args) {
    if (holds_nul(a)) return Err{PrivError(PrivError::Kind::WorkFailed)};
  }
  for (const auto& e : program.env) {
    if (holds_nul(e) || e.find('=') == std::string::npos) return Err{PrivError(PrivError::Kind::WorkFailed)};
  }
  std::vector<char*> argv;
  argv.reserve(program.args.size() + 2);
  argv.push_back(const_cast<char*>(program.program.c_str()));
  for (const auto& a : program.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(program.env.size() + 1);
  for (const auto& e : program.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return Err{PrivError(PrivError::Kind::Fork, last_errno().raw_os_error())};
  auto null_fd = lifted_copy(null_device.get());
  if (!null_fd) return Err{PrivError(PrivError::Kind::Fork, null_fd.error().raw_os_error())};
  auto input = lifted_copy(program.stdin_fd >= 0 ? program.stdin_fd : null_fd->get());
  if (!input) return Err{PrivError(PrivError::Kind::Fork, input.error().raw_os_error())};
  const int in = input->get();
  const int out = null_fd->get();
  const mode_t mask = program.umask;
  const char* path = program.program.c_str();

  const pid_t pid = ::fork();
  if (pid < 0) return Err{PrivError(PrivError::Kind::Fork, last_errno().raw_os_error())};
  if (pid == 0) {
    // From here to execve or _exit: async-signal-safe calls only. The
    // streams are moved while the child is still root; dup2 leaves the
    // new descriptors open across exec.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(kExitWorkFailed);
    ::umask(mask);
    auto dropped = drop_to(ids);
    if (!dropped) ::_exit(dropped.error());
    close_inherited_descriptors();
    // The agent blocks its stop signals and ignores SIGPIPE; the program
    // gets the defaults of a freshly started process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv.data(), envp.data());
    ::_exit(kExitWorkFailed);
  }
  input->reset();
  null_fd->reset();
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return decode(status);
    if (errno == EINTR) continue;
    return Err{PrivError(PrivError::Kind::Wait, errno)};
  }
}

}  // namespace detail

Result<void, PrivError> wait_for(pid_t pid) {
  return detail::wait_for(pid, detail::kChildTimeLimit, kKillWindow);
}

Result<void, PrivError> exec_as_account(const AccountIds& ids, const AccountProgram& program) {
  return detail::exec_as_account(ids, program);
}

// ---- Directory-relative calls ----------------------------------------------------------------------

Result<EntryName, IoError> directory_entry_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput, "not a single plain directory entry name")};
  }
  if (name.size() > EntryName::kMax) return Err{IoError::from_errno(ENAMETOOLONG)};
  EntryName entry;
  std::memcpy(entry.buf_, name.data(), name.size());
  entry.buf_[name.size()] = '\0';
  entry.len_ = name.size();
  return entry;
}

Result<UniqueFd, IoError> open_in_directory(int dir, std::string_view name, int flags) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  const int fd = ::openat(dir, entry->c_str(), flags | O_CLOEXEC, 0);
  if (fd < 0) return Err{last_errno()};
  return UniqueFd(fd);
}

Result<UniqueFd, IoError> create_file_in_directory(int dir, std::string_view name,
                                                   mode_t mode) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  const int fd =
      ::openat(dir, entry->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err{last_errno()};
  return UniqueFd(fd);
}

Result<void, IoError> make_directory_in_directory(int dir, std::string_view name,
                                                  mode_t mode) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  if (::mkdirat(dir, entry->c_str(), mode) != 0) return Err{last_errno()};
  return Unit{};
}

Result<void, IoError> remove_file_in_directory(int dir, std::string_view name) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  if (::unlinkat(dir, entry->c_str(), 0) != 0) return Err{last_errno()};
  return Unit{};
}

Result<void, IoError> rename_in_directory(int dir, std::string_view old_name,
                                          std::string_view new_name) noexcept {
  auto from = directory_entry_name(old_name);
  if (!from) return Err{from.error()};
  auto to = directory_entry_name(new_name);
  if (!to) return Err{to.error()};
  if (::renameat(dir, from->c_str(), dir, to->c_str()) != 0) return Err{last_errno()};
  return Unit{};
}

}  // namespace qorin::core::privs

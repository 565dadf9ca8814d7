#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

#include "core/process/child_setup.hpp"
#include "core/text/utf8.hpp"

namespace qorin::core::process {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// How long output is still read after a child under a time limit has
// exited while something it left behind keeps its pipes open. The child's
// own output is complete by then (it cannot exit while blocked writing into
// a full pipe), so what could still come is a descendant's: a helper that
// ends right after its parent is still heard, while a daemon that a reload
// started and that kept the descriptors costs this moment, not the whole
// limit under the lock. Waiting for the limit instead would stall every
// such reload for the full two minutes and gain nothing.
constexpr auto kGraceAfterExit = std::chrono::seconds(1);
// Without a pidfd (an old kernel), how often a child's exit is asked for.
constexpr auto kExitProbe = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when `pid` exits; invalid where the
// kernel has none. Always close-on-exec.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  return UniqueFd();
}

// Milliseconds from now until `until` for poll, rounded up; 0 when past.
int poll_timeout(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

IoError nul_in_text() {
  return IoError::custom(IoError::Kind::InvalidInput, "nul byte found in provided data");
}

// A descriptor numbered 0 to 2 would be overwritten by another stream's dup2
// in the child before it is used; lift it above the standard streams.
Result<void, IoError> lift_above_stdio(UniqueFd& fd) {
  if (!fd.valid() || fd.get() > 2) return Unit{};
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return Err{IoError::last()};
  fd.reset(lifted);
  return Unit{};
}

// Everything the child needs, made before the clone (see child_setup.hpp).
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  ChildStart start;  // the streams, the report descriptor, the agent
  bool own_group = false;
  int mask = -1;  // the file-creation mask; -1 keeps the agent's own
};

[[noreturn, gnu::no_sanitize_address]] void child_failed(int report) noexcept {
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child, up to its program. A program that is set-user-id or
// set-group-id loses the parent-death signal at execve (the kernel's rule),
// and with it the guarantee that it dies with the agent.
[[noreturn, gnu::no_sanitize_address]] void run_spawned_child(const ChildSetup& setup) noexcept {
  const int report = setup.start.report;
  if (!prepare_child(setup.start)) child_failed(report);
  if (setup.own_group && ::setpgid(0, 0) != 0) child_failed(report);
  if (setup.mask >= 0) ::umask(static_cast<mode_t>(setup.mask));
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(setup.path, setup.argv, setup.envp);
  child_failed(report);
}

[[gnu::no_sanitize_address]] int spawned_child_main(void* setup) {
  run_spawned_child(*static_cast<const ChildSetup*>(setup));
}

// Finds `program` in the search path like execvp does, when it holds no "/".
// A name found nowhere is "not found" (or "permission denied" when a match
// was not executable); it is never handed to the kernel as it stands, which
// would run a file of that name from the agent's working directory.
Result<std::string, IoError> resolve_program(
    const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  std::string_view search = "/bin:/usr/bin";
  for (const auto& [name, value] : env) {
    if (name == "PATH") search = value;
  }
  bool denied = false;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string dir(search.substr(start, end - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      denied = true;
    }
    start = end + 1;
  }
  return Err{IoError::from_errno(denied ? EACCES : ENOENT)};
}

int decode_wait_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int decode_term_signal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// Blocks SIGPIPE on this thread while a child's standard input is written, so
// that a child which stops reading costs an EPIPE, not the agent's life, even
// where SIGPIPE is not ignored. A SIGPIPE raised by our own write is consumed
// before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  void note_epipe() { raised_ = true; }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      const struct timespec zero {};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Reads what is available on `fd` into `sink`. Returns false at end of file.
Result<bool, IoError> read_some(int fd, std::string& sink) {
  const std::size_t old = sink.size();
  sink.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::read(fd, sink.data() + old, kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    sink.resize(old);
    if (errno == EAGAIN) return true;
    return Err{IoError::last()};
  }
  sink.resize(old + static_cast<std::size_t>(n));
  return n > 0;
}

}  // namespace

// ---- Child ------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      deadline_(std::exchange(other.deadline_, std::nullopt)),
      limit_(other.limit_),
      pidfd_(std::move(other.pidfd_)),
      held_(std::move(other.held_)),
      work_(std::exchange(other.work_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    deadline_ = std::exchange(other.deadline_, std::nullopt);
    limit_ = other.limit_;
    pidfd_ = std::move(other.pidfd_);
    held_ = std::move(other.held_);
    work_ = std::exchange(other.work_, nullptr);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  // The group goes first, while the unreaped child still holds its id, so
  // that id cannot yet name anyone else's group.
  if (own_group()) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  leave_work();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidfd_.reset();
  if (held_.owns_lock()) held_.unlock();
}

void Child::leave_work() noexcept {
  if (work_ == nullptr) return;
  detail::unregister_account_child(*work_, pid_);
  work_ = nullptr;
}

bool Child::has_exited() const noexcept {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by wait, with its status.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid == pid_;
}

Result<bool, IoError> Child::exited_by(Clock::time_point until) const {
  for (;;) {
    if (has_exited()) return true;
    const int left = poll_timeout(until);
    if (left == 0) return false;
    if (pidfd_.valid()) {
      struct pollfd exit_fd = {pidfd_.get(), POLLIN, 0};
      if (::poll(&exit_fd, 1, left) < 0 && errno != EINTR) return Err{IoError::last()};
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(left), kExitProbe));
    }
  }
}

Result<int, IoError> Child::wait() {
  auto status = wait_status();
  if (!status) return Err{status.error()};
  return decode_wait_status(*status);
}

Result<int, IoError> Child::wait_status() {
  stdin_.reset();
  if (pid_ <= 0) return Err{IoError::custom(IoError::Kind::InvalidInput, "child was already reaped")};
  if (deadline_) {
    auto exited = exited_by(*deadline_);
    if (!exited) return Err{exited.error()};
    if (!*exited) {
      kill_and_reap();
      return Err{IoError::timed_out(limit_)};
    }
  }
  if (work_ != nullptr) {
    // Exited but not reaped: its group id names nobody else's group while
    // the account's deletion may still kill it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) break;
    }
    leave_work();
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno == EINTR) continue;
    return Err{IoError::last()};
  }
  pid_ = -1;
  pidfd_.reset();
  if (held_.owns_lock()) held_.unlock();
  return status;
}

Result<CommandOutcome, IoError> Child::wait_with_output(std::string_view input,
                                                        const OutputCapture& capture) {
  std::string out_raw;
  std::string err_raw;
  std::size_t written = 0;

  std::optional<SigpipeGuard> sigpipe;
  if (stdin_.valid()) {
    if (input.empty()) {
      stdin_.reset();
    } else {
      int flags = ::fcntl(stdin_.get(), F_GETFL);
      if (flags < 0 || ::fcntl(stdin_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return Err{IoError::last()};
      }
      sigpipe.emplace();
    }
  }

  // Under a time limit: when the reading stops (the limit, or the grace
  // after the child's exit), and whether the child has exited.
  std::optional<Clock::time_point> stop_at = deadline_;
  bool exited = false;

  while (stdin_.valid() || stdout_.valid() || stderr_.valid()) {
    struct pollfd fds[4];
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, exit_slot = -1;
    int timeout = -1;
    if (stop_at) {
      timeout = poll_timeout(*stop_at);
      if (timeout == 0) break;
      if (!exited && pidfd_.valid()) {
        exit_slot = static_cast<int>(count);
        fds[count++] = {pidfd_.get(), POLLIN, 0};
      } else if (!exited) {
        timeout = std::min<int>(timeout, static_cast<int>(kExitProbe.count()));
      }
    }
    if (stdin_.valid()) {
      in_slot = static_cast<int>(count);
      fds[count++] = {stdin_.get(), POLLOUT, 0};
    }
    if (stdout_.valid()) {
      out_slot = static_cast<int>(count);
      fds[count++] = {stdout_.get(), POLLIN, 0};
    }
    if (stderr_.valid()) {
      err_slot = static_cast<int>(count);
      fds[count++] = {stderr_.get(), POLLIN, 0};
    }
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::last()};
    }
    if (stop_at && !exited && (exit_slot < 0 || fds[exit_slot].revents != 0) && has_exited()) {
      exited = true;
      stop_at = std::min(*stop_at, Clock::now() + kGraceAfterExit);
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const std::size_t chunk = std::min<std::size_t>(input.size() - written, kReadChunk);
      ssize_t n = ::write(stdin_.get(), input.data() + written, chunk);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) stdin_.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // The child closed its end: it wants no more input.
        if (errno == EPIPE) sigpipe->note_epipe();
        stdin_.reset();
      }
    }
    for (auto [slot, fd, sink] : {std::tuple{out_slot, &stdout_, &out_raw},
                                  std::tuple{err_slot, &stderr_, &err_raw}}) {
      if (slot < 0 || fds[slot].revents == 0) continue;
      auto more = read_some(fd->get(), *sink);
      if (!more) return Err{more.error()};
      if (!*more) fd->reset();
    }
    if (out_raw.size() > capture.stdout_max) {
      kill_and_reap();
      return Err{IoError::custom(IoError::Kind::TooLarge,
                                 "the program wrote more output than allowed")};
    }
    if (err_raw.size() > capture.stderr_keep) err_raw.resize(capture.stderr_keep);
  }
  sigpipe.reset();

  if (stdin_.valid() || stdout_.valid() || stderr_.valid()) {
    // The clock stopped the reading. A child still running is the hung
    // program: it goes with its whole group. A child that has exited keeps
    // its outcome, and whatever still holds its pipes is left alone.
    if (!exited && !has_exited()) {
      kill_and_reap();
      return Err{IoError::timed_out(limit_)};
    }
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
  }

  auto status = wait_status();
  if (!status) return Err{status.error()};
  CommandOutcome outcome;
  outcome.stdout = capture.raw_bytes ? std::move(out_raw) : text::utf8_lossy(out_raw);
  outcome.stderr = capture.raw_bytes ? std::move(err_raw) : text::utf8_lossy(err_raw);
  outcome.exit_status = decode_wait_status(*status);
  outcome.term_signal = decode_term_signal(*status);
  return outcome;
}

// ---- ChildCommand -------------------------------------------------------------

ChildCommand::ChildCommand(std::string program) : program_(std::move(program)) {}

ChildCommand& ChildCommand::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

ChildCommand& ChildCommand::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

ChildCommand& ChildCommand::env_clear() {
  env_.clear();
  return *this;
}

ChildCommand& ChildCommand::env(std::string name, std::string value) {
  for (auto& entry : env_) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ChildCommand& ChildCommand::time_limit(std::chrono::milliseconds limit) {
  limit_ = limit;
  return *this;
}

ChildCommand& ChildCommand::set_stdin(Stdio how) {
  stdin_ = how;
  return *this;
}
ChildCommand& ChildCommand::set_stdout(Stdio how) {
  stdout_ = how;
  return *this;
}
ChildCommand& ChildCommand::set_stderr(Stdio how) {
  stderr_ = how;
  return *this;
}
ChildCommand& ChildCommand::file_mask(mode_t mask) {
  mask_ = mask;
  return *this;
}
ChildCommand& ChildCommand::outlive_agent() {
  outlives_agent_ = true;
  return *this;
}
ChildCommand& ChildCommand::hold_until_collected(std::mutex& lock) {
  held_until_collected_ = &lock;
  return *this;
}

Result<Child, IoError> ChildCommand::spawn() const {
  // Everything the child needs is built here, before the process exists.
  if (holds_nul(program_)) return Err{nul_in_text()};
  for (const auto& a : args_) {
    if (holds_nul(a)) return Err{nul_in_text()};
  }
  std::vector<std::string> env_texts;
  env_texts.reserve(env_.size());
  for (const auto& [name, value] : env_) {
    if (name.empty() || holds_nul(name) || holds_nul(value) ||
        name.find('=') != std::string::npos) {
      return Err{IoError::custom(IoError::Kind::InvalidInput, "invalid environment variable")};
    }
    env_texts.push_back(name + "=" + value);
  }
  auto resolved = resolve_program(program_, env_);
  if (!resolved) return Err{resolved.error()};
  const std::string path = std::move(*resolved);

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The parent's ends and the child's ends of each stream, and borrowed
  // descriptors lifted above 2 where needed. The child only moves them into
  // place: every descriptor is opened here, before the clone.
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  const Stdio* how[3] = {&stdin_, &stdout_, &stderr_};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *how[target];
    if (s.kind() == Stdio::Kind::Piped) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return Err{IoError::last()};
      UniqueFd read_end(p[0]);
      UniqueFd write_end(p[1]);
      if (target == 0) {
        child_end[0] = std::move(read_end);
        parent_end[0] = std::move(write_end);
      } else {
        child_end[target] = std::move(write_end);
        parent_end[target] = std::move(read_end);
      }
    } else if (s.kind() == Stdio::Kind::Fd) {
      if (s.fd() < 0) return Err{IoError::from_errno(EBADF)};
      int copy = ::fcntl(s.fd(), F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return Err{IoError::last()};
      child_end[target].reset(copy);
    } else if (s.kind() == Stdio::Kind::Null) {
      child_end[target].reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!child_end[target].valid()) return Err{IoError::last()};
    }
    QORIN_TRY_VOID(lift_above_stdio(child_end[target]));
    QORIN_TRY_VOID(lift_above_stdio(parent_end[target]));
  }
  // Where the child reports a failure before its program runs (the errno,
  // as an int); closed by a successful execve.
  UniqueFd report_read;
  UniqueFd report_write;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return Err{IoError::last()};
    report_read.reset(p[0]);
    report_write.reset(p[1]);
    QORIN_TRY_VOID(lift_above_stdio(report_read));
    QORIN_TRY_VOID(lift_above_stdio(report_write));
  }

  ChildSetup setup;
  setup.path = path.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  for (int target = 0; target < 3; ++target) setup.start.stdio[target] = child_end[target].get();
  setup.start.report = report_write.get();
  setup.start.parent = ::getpid();
  setup.start.outlives_agent = outlives_agent_;
  // Work for an account that its deletion may have to end: refused once
  // ended, and otherwise a group of its own that the deletion kills whole.
  AccountWorkScope* const work = current_account_work();
  if (work != nullptr && work->cancelled()) return Err{IoError::from_errno(ECANCELED)};
  setup.own_group = limit_.has_value() || work != nullptr;
  if (mask_) setup.mask = static_cast<int>(*mask_ & 0777);

  // Taken before the child exists and held until it is collected.
  std::unique_lock<std::mutex> held;
  if (held_until_collected_ != nullptr) held = std::unique_lock(*held_until_collected_);
  // On the agent's memory: this thread waits until the program runs or the
  // child has failed.
  auto started = start_child(spawned_child_main, &setup, ChildMemory::Shared);
  if (!started) return Err{started.error()};
  const pid_t pid = *started;
  report_write.reset();
  for (auto& end : child_end) end.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    // The program never ran: the child is only to be collected.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err{IoError::from_errno(child_error)};
  }
  Child child(pid, std::move(parent_end[0]), std::move(parent_end[1]), std::move(parent_end[2]));
  if (limit_) {
    child.deadline_ = Clock::now() + *limit_;
    child.limit_ = *limit_;
    child.pidfd_ = open_pidfd(pid);
  }
  child.held_ = std::move(held);
  if (work != nullptr) {
    child.work_ = work;
    if (!detail::register_account_child(*work, pid)) {
      // Ended meanwhile: killed already, only to be collected.
      child.kill_and_reap();
      return Err{IoError::from_errno(ECANCELED)};
    }
  }
  return child;
}

Result<CommandOutcome, IoError> ChildCommand::output(std::string_view input,
                                                     const OutputCapture& capture) const {
  ChildCommand piped = *this;
  piped.stdout_ = Stdio::piped();
  piped.stderr_ = Stdio::piped();
  auto child = piped.spawn();
  if (!child) return Err{child.error()};
  return child->wait_with_output(input, capture);
}

ChildCommand& apply_child_environment(ChildCommand& command) {
  return command.env_clear()
      .env("PATH", std::string(CHILD_PATH))
      .env("LC_ALL", std::string(CHILD_LC_ALL));
}

ChildCommand argv_command(std::string_view program, const std::vector<std::string>& args) {
  ChildCommand command{std::string(program)};
  command.args(args).set_stdin(Stdio::null());
  apply_child_environment(command);
  return command;
}

Result<CommandOutcome, IoError> spawn_argv(std::string_view program,
                                           const std::vector<std::string>& args) {
  return argv_command(program, args).output();
}

Result<CommandOutcome, IoError> spawn_argv(std::string_view program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  return argv_command(program, args).time_limit(limit).output();
}

}  // namespace qorin::core::process

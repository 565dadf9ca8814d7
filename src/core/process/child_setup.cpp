#include "core/process/child_setup.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/process/child_stack.hpp"

namespace qorin::core {

namespace {

std::atomic<testing::PreparedHook> g_prepared_hook{nullptr};

// Closes [first, last]; false when the kernel has no close_range.
[[gnu::no_sanitize_address]] bool close_span(unsigned first, unsigned last) noexcept {
  if (first > last) return true;
  return ::syscall(SYS_close_range, first, last, 0u) == 0;
}

}  // namespace

void close_descriptors_from_3(int keep) noexcept {
  if (keep < 3) {
    if (close_span(3u, ~0u)) return;
  } else if (close_span(3u, static_cast<unsigned>(keep) - 1) &&
             close_span(static_cast<unsigned>(keep) + 1, ~0u)) {
    return;
  }
  long end = 65536;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
    end = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = 3; fd < end; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

bool no_core_files() noexcept {
  const struct rlimit none {0, 0};
  return ::syscall(SYS_prlimit64, 0, RLIMIT_CORE, &none, nullptr) == 0;
}

bool prepare_child(const ChildStart& start) noexcept {
  for (int target = 0; target < 3; ++target) {
    if (start.stdio[target] >= 0 && ::dup2(start.stdio[target], target) < 0) return false;
  }
  close_descriptors_from_3(start.report);

  // An ignored signal (SIGPIPE) would stay ignored in a program, and a
  // caught one would run the agent's handler on the agent's memory; none is
  // delivered meanwhile, all being blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }

  // The kernel sends SIGKILL when the thread that made the child ends; the
  // agent's threads end only with the process once they have made a child
  // (each waits for its own). An agent gone before the request took effect
  // is seen by the parent id: the child was handed to another parent.
  // A child that outlives the agent still starts only under a living one;
  // its output pipes lose their reader with the agent, and a write then
  // must fail, not end it halfway through its commits.
  if (start.outlives_agent) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;
  } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    return false;
  }
  if (::syscall(SYS_getppid) != start.parent) ::_exit(127);
  if (!no_core_files()) return false;
  if (const auto hook = g_prepared_hook.load()) hook();
  return true;
}

void testing::set_prepared_hook(PreparedHook hook) { g_prepared_hook.store(hook); }

Result<pid_t, IoError> start_child(ChildMain main, void* argument, ChildMemory memory) {
  if (memory == ChildMemory::Copied) {
    pid_t pid = -1;
    int fork_error = 0;
    {
      const AllSignalsBlocked blocked;
      pid = ::fork();
      if (pid == 0) ::_exit(main(argument));
      if (pid < 0) fork_error = errno;
    }
    if (pid < 0) return Err{IoError::from_errno(fork_error)};
    return pid;
  }
  ChildStack stack;
  if (!stack.valid()) return Err{IoError::last()};
  pid_t pid = -1;
  int clone_error = 0;
  {
    const AllSignalsBlocked blocked;
    pid = ::clone(main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
    if (pid < 0) clone_error = errno;
  }
  if (pid < 0) return Err{IoError::from_errno(clone_error)};
  return pid;
}

}  // namespace qorin::core

// The children the agent makes for an account, each held at its work, against
// what the account may try on them with its own uid: trace them, read their
// memory, stop or kill them, re-limit or renice them. Inside the sandbox: the
// killer's kill(-1) is bounded by its pid namespace.
#include "core/priv/account_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/priv/uid_processes.hpp"
#include "core/process/child_setup.hpp"
#include "core/process/spawn.hpp"
#include "support/eventually.hpp"

namespace qorin::core::privs {
namespace {

// A uid and gid no user of the sandbox has.
constexpr AccountIds kTenant{4243, 4243};

// Where a held child says who it is and waits to be let go; shared with
// the forked children.
struct Held {
  std::atomic<pid_t> pid{0};
  std::atomic<bool> release{false};
  // A second hold, for a child looked at again after its work.
  std::atomic<pid_t> after{0};
  std::atomic<bool> finish{false};
};
Held* g_held = nullptr;

void hold_until_released(testing::ChildKind) noexcept {
  g_held->pid.store(static_cast<pid_t>(::syscall(SYS_getpid)));
  while (!g_held->release.load()) {
    struct timespec pause {0, 1000000};
    ::syscall(SYS_nanosleep, &pause, nullptr);
  }
}

// One thing the account tries on a process; gives the errno, 0 when it
// worked.
struct Attempt {
  const char* what;
  int (*run)(pid_t target);
  // Whether it works on a dumpable process of the account's own (Yama may
  // keep ptrace from a process that is not the target's ancestor).
  bool works_on_own;
};

int outcome(bool worked) { return worked ? 0 : errno; }

int some_bytes = 42;

const Attempt kAttempts[] = {
    {"ptrace(PTRACE_ATTACH)", [](pid_t p) { return outcome(::ptrace(PTRACE_ATTACH, p, nullptr, nullptr) == 0); },
     false},
    {"ptrace(PTRACE_SEIZE)", [](pid_t p) { return outcome(::ptrace(PTRACE_SEIZE, p, nullptr, nullptr) == 0); },
     false},
    {"open /proc/PID/mem",
     [](pid_t p) {
       const std::string path = "/proc/" + std::to_string(p) + "/mem";
       const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
       if (fd >= 0) ::close(fd);
       return outcome(fd >= 0);
     },
     true},
    {"process_vm_readv",
     [](pid_t p) {
       int buffer = 0;
       struct iovec local {&buffer, sizeof buffer};
       struct iovec remote {&some_bytes, sizeof some_bytes};
       return outcome(::process_vm_readv(p, &local, 1, &remote, 1, 0) >= 0);
     },
     true},
    {"prlimit(RLIMIT_CPU)",
     [](pid_t p) {
       const struct rlimit one {1, 1};
       return outcome(::prlimit(p, RLIMIT_CPU, &one, nullptr) == 0);
     },
     true},
    {"setpriority", [](pid_t p) { return outcome(::setpriority(PRIO_PROCESS, static_cast<id_t>(p), 19) == 0); },
     true},
    {"kill(SIGSTOP)", [](pid_t p) { return outcome(::kill(p, SIGSTOP) == 0); }, true},
    {"kill(SIGKILL)", [](pid_t p) { return outcome(::kill(p, SIGKILL) == 0); }, true},
};
constexpr int kAttemptCount = sizeof kAttempts / sizeof kAttempts[0];

// Takes the tenant's ids entirely, as any process of the account has them.
bool become_tenant() {
  const gid_t group = kTenant.gid;
  return ::setgroups(1, &group) == 0 && ::setresgid(kTenant.gid, kTenant.gid, kTenant.gid) == 0 &&
         ::setresuid(kTenant.uid, kTenant.uid, kTenant.uid) == 0;
}

// Runs every attempt on `target` from a process of the tenant; the errnos in
// the table's order.
std::vector<int> attempts_as_tenant(pid_t target) {
  int results[2];
  EXPECT_EQ(::pipe(results), 0);
  const pid_t probe = ::fork();
  if (probe == 0) {
    ::close(results[0]);
    if (!become_tenant()) ::_exit(10);
    for (const auto& a : kAttempts) {
      const int e = a.run(target);
      if (::write(results[1], &e, sizeof e) != sizeof e) ::_exit(11);
    }
    ::_exit(0);
  }
  ::close(results[1]);
  std::vector<int> errnos(kAttemptCount, -1);
  for (int& e : errnos) {
    if (::read(results[0], &e, sizeof e) != sizeof e) break;
  }
  ::close(results[0]);
  int status = 0;
  ::waitpid(probe, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return errnos;
}

void pause_briefly() noexcept {
  struct timespec pause {0, 1000000};
  ::syscall(SYS_nanosleep, &pause, nullptr);
}

// One field of /proc/PID/stat (numbered from 1, as in proc(5)).
long stat_field(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1000;
  std::istringstream rest(text.substr(close + 2));
  std::string value;
  for (int i = 3; i <= field && rest >> value; ++i) {
  }
  return std::stol(value);
}

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

char state_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.size() > 7) return line[7];
  }
  return '?';
}

class HeldChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    void* shared = ::mmap(nullptr, sizeof(Held), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_held = new (shared) Held();
    ASSERT_TRUE(child_settings().reserved);
    testing::set_hold_hook(hold_until_released);
  }
  void TearDown() override {
    testing::set_hold_hook(nullptr);
    ::munmap(g_held, sizeof(Held));
  }
};

// The control: on a process of the account's own (made dumpable, as any
// program the account starts is), the attempts work, so the table below
// fails for the child's sake and not the probe's.
TEST_F(HeldChildren, TheAttemptsWorkOnAProcessOfTheAccountsOwn) {
  const pid_t own = ::fork();
  ASSERT_GE(own, 0);
  if (own == 0) {
    if (!become_tenant() || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) ::_exit(10);
    for (;;) ::pause();
  }
  ASSERT_TRUE(test::eventually([&] { return state_of(own) == 'S'; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(5)));
  const auto errnos = attempts_as_tenant(own);
  for (int i = 0; i < kAttemptCount; ++i) {
    if (kAttempts[i].works_on_own) {
      EXPECT_EQ(errnos[i], 0) << kAttempts[i].what;
    }
  }
  ::kill(own, SIGKILL);
  ::waitpid(own, nullptr, 0);
}

TEST_F(HeldChildren, TheAccountCanNeitherTraceReadStopKillNorRelimitAChildAtItsWork) {
  struct Kind {
    const char* what;
    std::function<Result<void, PrivError>()> make;
  };
  const ReservedIds reserved = *child_settings().reserved;
  const auto worker = [reserved](ChildMemory memory) {
    return [reserved, memory] {
      return detail::fork_as_account(kTenant, reserved, []() noexcept { return true; },
                                     detail::ChildSpec{detail::Role::Worker, memory, std::chrono::seconds(60)});
    };
  };
  const Kind kinds[] = {
      {"a worker on copied memory", worker(ChildMemory::Copied)},
      {"a worker on the agent's memory", worker(ChildMemory::Shared)},
      {"the killer", [] { return kill_every_process_as(kTenant); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    g_held->pid = 0;
    g_held->release = false;
    Result<void, PrivError> made = Err{PrivError(PrivError::Kind::Wait)};
    std::thread maker([&] { made = kind.make(); });
    ASSERT_TRUE(test::eventually([] { return g_held->pid.load() != 0; }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(5)));
    const pid_t child = g_held->pid.load();

    const auto errnos = attempts_as_tenant(child);
    for (int i = 0; i < kAttemptCount; ++i) {
      EXPECT_TRUE(errnos[i] == EPERM || errnos[i] == EACCES)
          << kAttempts[i].what << " gave errno " << errnos[i];
    }
    // Still at its work, neither stopped nor traced, and it finishes it.
    const char state = state_of(child);
    EXPECT_TRUE(state == 'S' || state == 'R') << state;
    g_held->release = true;
    maker.join();
    EXPECT_TRUE(made) << made.error().message();
  }
}

// The killer holds the account's effective uid for one call; in that
// instant the account can neither renice it, give it the idle policy nor pin
// it to one CPU, as it can its own processes.
TEST_F(HeldChildren, TheAccountCannotRescheduleTheKillerWhileItHasTheAccountsEffectiveUid) {
  testing::set_hold_hook([](testing::ChildKind) noexcept {
    g_held->after.store(static_cast<pid_t>(::syscall(SYS_getpid)));
    while (!g_held->finish.load()) pause_briefly();
  });
  // In place of the kill: waits there, with the account's effective uid.
  const auto in_the_window = []() noexcept {
    g_held->pid.store(static_cast<pid_t>(::syscall(SYS_getpid)));
    while (!g_held->release.load()) pause_briefly();
    return true;
  };
  const ReservedIds reserved = *child_settings().reserved;
  Result<void, PrivError> made = Err{PrivError(PrivError::Kind::Wait)};
  std::thread maker([&] {
    made = detail::fork_as_account(kTenant, reserved, in_the_window,
                                   detail::ChildSpec{detail::Role::Killer, ChildMemory::Copied,
                                                     std::chrono::seconds(60)});
  });
  ASSERT_TRUE(test::eventually([] { return g_held->pid.load() != 0; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(5)));
  const pid_t killer = g_held->pid.load();
  const std::string every_cpu = status_line(killer, "Cpus_allowed_list");

  // Each change as the account, on the killer and, as the control, on a
  // process of the account's own: how many of the three worked.
  const auto changes_as_tenant = [](bool own, pid_t target) {
    const pid_t tenant = ::fork();
    if (tenant == 0) {
      if (!become_tenant()) ::_exit(10);
      const pid_t victim = own ? ::getpid() : target;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
      const struct sched_param none {};
      int worked = 0;
      worked += ::setpriority(PRIO_PROCESS, static_cast<id_t>(victim), 19) == 0;
      worked += ::sched_setscheduler(victim, SCHED_IDLE, &none) == 0;
      worked += ::sched_setaffinity(victim, sizeof one, &one) == 0;
      ::_exit(worked);
    }
    int status = 0;
    ::waitpid(tenant, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(changes_as_tenant(true, 0), 3);
  EXPECT_EQ(changes_as_tenant(false, killer), 0);
  EXPECT_EQ(stat_field(killer, 19), 0);
  EXPECT_EQ(stat_field(killer, 41), SCHED_OTHER);
  EXPECT_EQ(status_line(killer, "Cpus_allowed_list"), every_cpu);

  g_held->release = true;
  ASSERT_TRUE(test::eventually([] { return g_held->after.load() != 0; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(5)));
  g_held->finish = true;
  maker.join();
  EXPECT_TRUE(made) << made.error().message();
}

// The uid's processes that are stopped, but for `except`.
std::vector<pid_t> stopped_processes_of(std::uint32_t uid, pid_t except) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0 || pid == except) continue;
    const std::string uids = status_line(pid, "Uid");
    if (uids.empty() || std::stoul(uids) != uid) continue;
    if (state_of(pid) == 'T') found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// What the process's descriptors refer to.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    if (::readlink((dir_path + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0) {
      files.emplace_back(target);
    }
  }
  ::closedir(dir);
  return files;
}

// The account stops everything of its uid, over and over: a program child
// it stops at any point after it took the account's ids, the change itself
// included, holds nothing but its three standard streams.
TEST(ProgramChild, OneStoppedAsSoonAsItIsTheAccountHoldsNothingOfTheAgents) {
  ASSERT_TRUE(child_settings().reserved);
  // Something of the agent's own, close-on-exec as all its descriptors are.
  int own[2];
  ASSERT_EQ(::pipe2(own, O_CLOEXEC), 0);
  char own_name[256] = {};
  ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(own[0])).c_str(), own_name, sizeof own_name - 1), 0);
  AccountProgram program;
  program.identity_changer = "/usr/bin/setpriv";
  program.program = "/bin/sleep";
  program.args = {"60"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t stopper = ::fork();
    ASSERT_GE(stopper, 0);
    if (stopper == 0) {
      if (!become_tenant()) ::_exit(10);
      for (;;) ::kill(-1, SIGSTOP);
    }
    Result<void, PrivError> ran = Unit{};
    std::thread runner([&] { ran = exec_as_account(kTenant, program); });
    std::vector<pid_t> stopped;
    EXPECT_TRUE(test::eventually([&] { return !(stopped = stopped_processes_of(kTenant.uid, stopper)).empty(); },
                                 std::chrono::seconds(20), std::chrono::milliseconds(1)));
    for (const pid_t pid : stopped) {
      const auto files = open_files(pid);
      EXPECT_EQ(std::count(files.begin(), files.end(), own_name), 0) << status_line(pid, "Name");
    }
    ASSERT_TRUE(kill_every_process_as(kTenant));
    runner.join();
    EXPECT_FALSE(ran);
    ::waitpid(stopper, nullptr, 0);
  }
  ::close(own[0]);
  ::close(own[1]);
}

// Where the first child to finish its first steps says who it is and what
// death signal it holds, and waits to be let go; shared with forked
// children.
struct Prepared {
  std::atomic<pid_t> pid{0};
  std::atomic<int> death_signal{-1};
  std::atomic<bool> release{false};
};
Prepared* g_prepared = nullptr;

void hold_first_prepared() noexcept {
  pid_t none = 0;
  if (!g_prepared->pid.compare_exchange_strong(none, static_cast<pid_t>(::syscall(SYS_getpid)))) return;
  int death_signal = -1;
  ::syscall(SYS_prctl, PR_GET_PDEATHSIG, &death_signal, 0, 0, 0);
  g_prepared->death_signal.store(death_signal);
  while (!g_prepared->release.load()) pause_briefly();
}

void on_signal(int) {}

// The signals of a /proc status mask (hex) but those the C library keeps for
// itself below SIGRTMIN: it refuses to let them be changed, and only its own
// threads of the agent are ever sent them.
std::uint64_t signals_of_the_agent(const std::string& mask) {
  std::uint64_t bits = std::stoull(mask, nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) bits &= ~(std::uint64_t{1} << (sig - 1));
  return bits;
}

// Every kind of child the agent makes, held at the end of its first steps:
// still root in every id, it already holds nothing of the agent's but its
// standard streams (and a program child its close-on-exec report pipe), no
// handler or ignored signal of the agent's, SIGKILL as its death signal and
// a core limit of 0/0. A stop the account sends once the ids are its own
// can then catch nothing of the agent's.
TEST(EveryChild, IsBareAndBoundToTheAgentBeforeItsIdsChange) {
  ASSERT_TRUE(child_settings().reserved);
  void* shared = ::mmap(nullptr, sizeof(Prepared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // The agent's own state: a descriptor, an ignored signal, a caught one.
  int own[2];
  ASSERT_EQ(::pipe2(own, O_CLOEXEC), 0);
  char own_name[256] = {};
  ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(own[0])).c_str(), own_name, sizeof own_name - 1), 0);
  struct sigaction ignore {}, catcher {}, old_pipe {}, old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  catcher.sa_handler = on_signal;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &catcher, &old_usr1), 0);

  struct Kind {
    const char* what;
    bool program;
    std::function<bool()> make;
  };
  const ReservedIds reserved = *child_settings().reserved;
  const auto worker = [reserved](ChildMemory memory) {
    return [reserved, memory] {
      return detail::fork_as_account(kTenant, reserved, []() noexcept { return true; },
                                     detail::ChildSpec{detail::Role::Worker, memory, std::chrono::seconds(60)})
          .has_value();
    };
  };
  AccountProgram truth;
  truth.identity_changer = "/usr/bin/setpriv";
  truth.program = "/bin/true";
  const Kind kinds[] = {
      {"a worker on copied memory", false, worker(ChildMemory::Copied)},
      {"a worker on the agent's memory", false, worker(ChildMemory::Shared)},
      {"the killer", false, [] { return kill_every_process_as(kTenant).has_value(); }},
      {"a program run as the account", true, [&] { return exec_as_account(kTenant, truth).has_value(); }},
      {"a program run as root", true,
       [] {
         auto ran = process::spawn_argv("/bin/true", {});
         return ran && ran->exit_status == 0;
       }},
  };
  g_prepared = new (shared) Prepared();
  core::testing::set_prepared_hook(hold_first_prepared);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    g_prepared->pid = 0;
    g_prepared->release = false;
    bool made = false;
    std::thread maker([&] { made = kind.make(); });
    ASSERT_TRUE(test::eventually([] { return g_prepared->pid.load() != 0; }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(5)));
    const pid_t child = g_prepared->pid.load();

    EXPECT_EQ(status_line(child, "Uid"), "\t0\t0\t0\t0");
    EXPECT_EQ(status_line(child, "Gid"), "\t0\t0\t0\t0");
    EXPECT_EQ(signals_of_the_agent(status_line(child, "SigCgt")), 0u);
    EXPECT_EQ(signals_of_the_agent(status_line(child, "SigIgn")), 0u);
    EXPECT_EQ(g_prepared->death_signal.load(), SIGKILL);
    struct rlimit core_limit {1, 1};
    ASSERT_EQ(::prlimit(child, RLIMIT_CORE, nullptr, &core_limit), 0);
    EXPECT_EQ(core_limit.rlim_cur, 0u);
    EXPECT_EQ(core_limit.rlim_max, 0u);
    const std::string dir = "/proc/" + std::to_string(child) + "/fd";
    std::vector<std::string> beyond_stdio;
    if (DIR* fds = ::opendir(dir.c_str())) {
      while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) <= 2) continue;
        char target[256] = {};
        (void)!::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        beyond_stdio.emplace_back(target);
      }
      ::closedir(fds);
    }
    EXPECT_EQ(std::count(beyond_stdio.begin(), beyond_stdio.end(), std::string(own_name)), 0);
    if (kind.program) {
      ASSERT_EQ(beyond_stdio.size(), 1u);
      EXPECT_EQ(beyond_stdio[0].rfind("pipe:", 0), 0u) << beyond_stdio[0];
    } else {
      EXPECT_TRUE(beyond_stdio.empty()) << beyond_stdio.size() << " beyond 2";
    }

    g_prepared->release = true;
    maker.join();
    EXPECT_TRUE(made);
  }
  core::testing::set_prepared_hook(nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(own[0]);
  ::close(own[1]);
  ::munmap(shared, sizeof(Prepared));
}

}  // namespace
}  // namespace qorin::core::privs

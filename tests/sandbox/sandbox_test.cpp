// The test sandbox seen from outside: what a test finds inside it, that its
// pid 1 reaps and passes signals on, that killing it (as ctest does on a
// timeout) takes every process inside along, that the stand-ins answer
// through hooks, and that a guarded test binary refuses to run anywhere but
// inside it. Runs as root, not sandboxed: the only changes it makes are
// inside the sandboxes it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "templates/support/golden.hpp"

namespace qorin::test {
namespace {

namespace fs = std::filesystem;

const std::string kSandbox = std::string(QORIN_SOURCE_DIR) + "/tests/sandbox/run-in-sandbox.sh";
const std::string kProbe = QORIN_GUARD_PROBE;

// Bounds on waits for something that must happen; never a speed check.
constexpr auto kBound = std::chrono::seconds(20);

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "starting a sandbox needs root"

ToolRun in_sandbox(const std::string& script) { return run_tool({kSandbox, "bash", "-c", script}); }

std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> found;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; list >> child;) found.push_back(child);
  return found;
}

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found = children(pid);
  for (size_t i = 0; i < found.size(); ++i) {
    for (pid_t p : children(found[i])) found.push_back(p);
  }
  return found;
}

// A sandbox started in the background, its output on a pipe.
class Background {
 public:
  explicit Background(const std::string& script) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execl(kSandbox.c_str(), kSandbox.c_str(), "bash", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  // Kills every process below the sandbox too, so that a sandbox that fails
  // to take its processes along leaves none behind.
  ~Background() {
    if (pid_ > 0) {
      for (pid_t p : descendants(pid_)) ::kill(p, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The sandbox as ctest sees it: the process it started.
  pid_t pid() const { return pid_; }

  // Output up to and including `line`; false when it never comes.
  bool read_until(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (text_.find(line + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, or nullopt when the sandbox is still running at the
  // bound (it is then killed).
  std::optional<int> wait() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // The sandbox's pid 1, seen from outside: the child of unshare.
  pid_t init() const {
    const auto found = children(pid_);
    return found.empty() ? -1 : found.front();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

std::string read_file_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or the bound passes; gives its last answer.
template <class F>
bool within_bound(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ok = done();
  }
  return ok;
}

// Processes of the machine whose command line is exactly `argv`.
std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file_or_empty(entry.path() / "cmdline") == want) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(Sandbox, AgentTreesStartAbsent) {
  REQUIRE_ROOT();
  auto run = in_sandbox(
      "for d in /run/qorin /etc/qorin /var/backups/qorin /var/log/qorin /var/lib/qorin-scratch "
      "/var/lib/qorin-sftp /var/lib/qorin-ftps /var/lib/qorin-cron /run/qorin-ftps; do "
      "  if [ -e \"$d\" ]; then echo \"present: $d\"; fi; "
      "done; echo checked");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "checked\n");
}

TEST(Sandbox, OverlaidTreesKeepTheMachinesOwnersAndModes) {
  REQUIRE_ROOT();
  const std::string stat = "stat -c '%n %a %U:%G' /etc /usr /var /run /tmp /srv /opt /root";
  auto outside = run_tool({"sh", "-c", stat});
  auto inside = in_sandbox(stat);
  ASSERT_EQ(outside.status, 0) << outside.output;
  EXPECT_EQ(inside.output, outside.output);
}

TEST(Sandbox, WritesStayInside) {
  REQUIRE_ROOT();
  const std::string name = "qorin-sandbox-write-" + std::to_string(::getpid());
  std::vector<std::string> paths;
  for (const char* dir : {"/etc", "/usr", "/var", "/run", "/tmp", "/srv", "/opt", "/root", "/home",
                          "/dev/shm"}) {
    paths.push_back(std::string(dir) + "/" + name);
  }
  std::string script = "set -e; ";
  for (const auto& p : paths) script += "touch " + p + "; test -f " + p + "; ";
  auto run = in_sandbox(script + "echo written");
  EXPECT_EQ(run.output, "written\n");
  for (const auto& p : paths) {
    EXPECT_FALSE(fs::exists(p)) << p;
    fs::remove(p);  // what a broken sandbox let through
  }
}

// An orphan is handed to pid 1. Here the command replaces itself with a
// program that waits only for its own child (timeout), so if the command
// were pid 1 the orphan would stay a zombie.
TEST(Sandbox, PidOneReapsOrphans) {
  REQUIRE_ROOT();
  auto run = in_sandbox(
      "(sleep 0.1 &); exec timeout 10 sh -c 'sleep 1; ps -eo stat=,comm='");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("Z"), std::string::npos) << run.output;
}

// The command has no handler of its own: it ends only if pid 1 passes the
// signal on (a signal from outside reaches a namespace's init only through
// a handler, and a background job of a script has SIGINT ignored).
TEST(Sandbox, TerminationRequestsReachTheCommand) {
  REQUIRE_ROOT();
  for (const auto& [sig, status] : {std::pair{SIGTERM, 128 + SIGTERM}, std::pair{SIGINT, 128 + SIGINT}}) {
    SCOPED_TRACE(strsignal(sig));
    Background sandbox("echo ready; exec sleep 60");
    ASSERT_TRUE(sandbox.read_until("ready"));
    const pid_t init = sandbox.init();
    ASSERT_GT(init, 0);
    ASSERT_EQ(::kill(init, sig), 0);
    EXPECT_EQ(sandbox.wait(), status);
  }
}

// ctest kills the process it started when a test times out: whatever the
// test started inside, detached daemons too, must die with it.
TEST(Sandbox, KillingItKillsEverythingInside) {
  REQUIRE_ROOT();
  const std::string marker = "1000." + std::to_string(::getpid());
  Background sandbox("setsid sleep " + marker + " & sleep " + marker + " & echo ready; wait");
  ASSERT_TRUE(sandbox.read_until("ready"));
  ASSERT_TRUE(within_bound([&] { return processes_running({"sleep", marker}).size() == 2; }));

  ASSERT_EQ(::kill(sandbox.pid(), SIGKILL), 0);
  EXPECT_EQ(sandbox.wait(), 128 + SIGKILL);
  EXPECT_TRUE(within_bound([&] { return processes_running({"sleep", marker}).empty(); }));
  for (pid_t p : processes_running({"sleep", marker})) ::kill(p, SIGKILL);  // left by a broken sandbox
}

TEST(Sandbox, StandinsAnswerThroughAHookOrTheCannedFiles) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* setup;  // run in $QORIN_STANDIN_DIR
    const char* want;   // the stand-in's output, then its status
  };
  const std::vector<Case> cases = {
      {"nothing set", "", "rc=0\n"},
      {"canned answer", "echo canned > systemctl.out; echo 3 > systemctl.rc", "canned\nrc=3\n"},
      {"hook wins over the canned answer",
       "echo canned > systemctl.out; echo 3 > systemctl.rc; "
       "printf '#!/bin/sh\\necho \"hook: $*\"; echo oops >&2; exit 5\\n' > systemctl.hook; "
       "chmod 0755 systemctl.hook",
       "hook: reload nginx.service\noops\nrc=5\n"},
      {"a hook that cannot run is no hook",
       "echo canned > systemctl.out; printf '#!/bin/sh\\nexit 5\\n' > systemctl.hook; "
       "chmod 0644 systemctl.hook",
       "canned\nrc=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = in_sandbox(std::string("cd \"$QORIN_STANDIN_DIR\" && ") + c.setup +
                          "\nsystemctl reload nginx.service 2>&1; echo \"rc=$?\"; "
                          "cat \"$QORIN_STANDIN_DIR/calls.log\"");
    EXPECT_EQ(run.output, std::string(c.want) + "systemctl\treload\tnginx.service\n");
  }
}

// The guarded probe must refuse before any test wherever the sandbox's
// marker does not name its own namespaces.
TEST(Guard, GuardedTestRefusesOutsideTheSandbox) {
  REQUIRE_ROOT();
  TempDir dir;
  const std::string trace = dir / "trace";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"started directly", {"env", "QORIN_GUARD_PROBE_TRACE=" + trace, kProbe}},
      {"with the sandbox's old environment variable",
       {"env", "QORIN_SANDBOX_INNER=1", "QORIN_GUARD_PROBE_TRACE=" + trace, kProbe}},
      {"in a network namespace of its own inside the sandbox", {kSandbox, "unshare", "--net", kProbe}},
      {"in a mount namespace of its own inside the sandbox", {kSandbox, "unshare", "--mount", kProbe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_tool(c.argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("refusing to run: this test changes the host and runs only inside "
                              "the test sandbox"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[ RUN"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(trace));
  }
}

TEST(Guard, GuardedTestListsAnywhereAndRunsInTheSandbox) {
  REQUIRE_ROOT();
  auto listed = run_tool({kProbe, "--gtest_list_tests"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "GuardProbe.\n  Runs\n");

  auto run = run_tool({kSandbox, kProbe});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qorin::test

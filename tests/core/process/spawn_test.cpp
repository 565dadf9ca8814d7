/*
 * Runs real child processes and checks what they inherit, how arguments, input and output pass to
 * and from them, how failures come back, and when children are killed and reaped. Many tests start
 * a probe program whose first argument picks a behaviour, then compare what it printed; others run
 * a shell, a sleep or a script written under /tmp. spawn_argv does the whole job in one call,
 * while a ChildCommand is built step by step and finished by output(), or by spawn() and wait().
 * Some tests change signal actions, the environment or the working directory of the whole process
 * and then restore them, so they must not share a process with tests running at the same time.
 */
#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace qorin::core::process {
namespace {

const std::string kProbe = QORIN_CHILD_PROBE;

// Keeps the order of the lines and strips the prefix: "env A=1\nfd 0\n" with "env " gives {"A=1"}.
// A prefix that never occurs gives an empty vector, so comparing with a non-empty list also
// catches missing output.
std::vector<std::string> lines_with_prefix(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a starts-with test.
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// The agent's own state is deliberately noisy here: a secret in the
// environment, a descriptor without close-on-exec, blocked and ignored
// signals and a handler. None of it may reach a child.
class NoisyParent : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QORIN_TEST_SECRET", "do-not-leak", 1);
    leaked_fd_ = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    // Descriptors 0 to 2 exist in the child anyway, so a lower number here would prove nothing
    // about leaking.
    ASSERT_GE(leaked_fd_, 3);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR2);
    // The mask belongs to the calling thread and survives both fork and exec, so a child would
    // start with these signals blocked unless the spawning code resets it.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    // exec itself puts a caught signal back to its default action but leaves an ignored one
    // ignored, so SIGPIPE and SIGHUP are the two that depend on the spawning code.
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
    old_usr1_ = signal(SIGUSR1, [](int) {});
    old_hup_ = signal(SIGHUP, SIG_IGN);
  }
  void TearDown() override {
    unsetenv("QORIN_TEST_SECRET");
    ::close(leaked_fd_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    signal(SIGPIPE, old_pipe_);
    signal(SIGUSR1, old_usr1_);
    signal(SIGHUP, old_hup_);
  }
  // GoogleTest calls TearDown even when an assertion stops SetUp, so these starting values must be
  // harmless to restore: closing -1 just fails, a zeroed mask blocks nothing on Linux, and a null
  // handler is SIG_DFL.
  int leaked_fd_ = -1;
  sigset_t old_mask_{};
  sighandler_t old_pipe_{}, old_usr1_{}, old_hup_{};
};

TEST_F(NoisyParent, ChildGetsOnlyTheFixedEnvironmentStdioAndCleanSignals) {
  auto outcome = spawn_argv(kProbe, {"report"});
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(outcome->exit_status, 0) << outcome->stderr;
  const std::string& out = outcome->stdout;

  auto env = lines_with_prefix(out, "env ");
  // Sorted because the order of the environment carries no meaning; comparing whole vectors still
  // catches an extra or repeated variable.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));

  EXPECT_EQ(lines_with_prefix(out, "fd "), (std::vector<std::string>{"0", "1", "2"}));
  // With signal n as bit n - 1, as the Linux kernel lays out its masks, SIGUSR2 (12) and SIGTERM
  // (15) left blocked would read 0000000000004800, and SIGHUP (1) and SIGPIPE (13) left ignored
  // 0000000000001001.
  EXPECT_EQ(lines_with_prefix(out, "sigblk "), (std::vector<std::string>{"0000000000000000"}));
  EXPECT_EQ(lines_with_prefix(out, "sigign "), (std::vector<std::string>{"0000000000000000"}));
  EXPECT_EQ(lines_with_prefix(out, "sigcgt "), (std::vector<std::string>{"0000000000000000"}));
  EXPECT_EQ(lines_with_prefix(out, "stdin "), (std::vector<std::string>{"eof"}));
}

TEST_F(NoisyParent, ChildBuiltByCallerGetsTheSameCleanState) {
  ChildCommand command(kProbe);
  // EXTRA is set too early to last: a variable meant for the child has to be added after
  // apply_child_environment.
  command.arg("report").env("EXTRA", "1");
  apply_child_environment(command);  // clears what was set before
  auto outcome = command.output();
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto env = lines_with_prefix(outcome->stdout, "env ");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  EXPECT_EQ(lines_with_prefix(outcome->stdout, "fd "), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(SpawnArgv, ArgumentsPassUnsplitAndUnexpanded) {
  // Each argument would change if a shell were involved: the space would split, $HOME and * could
  // expand, the empty string would vanish and the quotes would be stripped. The brackets in the
  // expected text make the empty one visible.
  auto outcome = spawn_argv(kProbe, {"args", "a b", "$HOME", "*", "", "'q'"});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->stdout, "[a b]\n[$HOME]\n[*]\n[]\n['q']\n");
}

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  // Last and defaulted, so that rows for a normal exit can leave it out.
  int signal = 0;
};

TEST(SpawnArgv, ExitStatusesAndTexts) {
  // A non-zero exit is still an outcome, not an error. 255 is the largest status that fits the
  // eight bits a parent receives. A child killed by a signal has no exit status, so it reports -1
  // and the signal number instead.
  const std::vector<ExitCase> cases = {
      {{"exit", "0"}, 0, "out\n", "err\n"},
      {{"exit", "3"}, 3, "out\n", "err\n"},
      {{"exit", "255"}, 255, "out\n", "err\n"},
      {{"kill-self"}, -1, "", "", SIGKILL},
  };
  for (const auto& c : cases) {
    auto outcome = spawn_argv(kProbe, c.args);
    ASSERT_TRUE(outcome) << c.args[0] << ": " << outcome.error().message();
    EXPECT_EQ(outcome->exit_status, c.status) << c.args[0];
    EXPECT_EQ(outcome->stdout, c.out) << c.args[0];
    EXPECT_EQ(outcome->stderr, c.err) << c.args[0];
    EXPECT_EQ(outcome->term_signal, c.signal) << c.args[0];
  }
}

TEST(SpawnArgv, ProgramThatCannotStartIsAnErrorNotAnOutcome) {
  auto missing = spawn_argv("/nonexistent/qorin-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // mkstemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/qorin-noexec-XXXXXX";
  int fd = mkstemp(path);  // mode 0600: no execute bit, not even for root
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto not_executable = spawn_argv(path, {});
  // Removed before the assertion, because a failed ASSERT returns at once and would leave the file
  // behind.
  unlink(path);
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().raw_os_error(), EACCES);

  // The explicit length keeps the NUL; built from the bare literal the string would be just "a".
  // An argv entry ends at its first NUL, so the argument cannot be passed whole and has to be
  // refused.
  auto nul = spawn_argv(kProbe, {std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), IoError::Kind::InvalidInput);
}

TEST(SpawnArgv, BareNameIsLookedUpInTheChildPath) {
  auto outcome = spawn_argv("true", {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_status, 0);
}

TEST(SpawnArgv, BareNameMissingFromThePathIsNeverRunFromTheWorkingDirectory) {
  // Lookup by name happens in PATH only, as execvp does: a program of that
  // name in the agent's working directory must not run.
  char dir[] = "/tmp/qorin-cwd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string planted = std::string(dir) + "/qorin-no-such-program";
  {
    int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    const std::string script = "#!/bin/sh\necho planted\n";
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
  }
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  auto outcome = spawn_argv("qorin-no-such-program", {});
  // The working directory belongs to the whole process, so it is put back, and the planted file
  // removed, before the outcome is checked: a failed check would otherwise leave later tests in a
  // deleted directory.
  ASSERT_EQ(chdir(old_cwd), 0);
  unlink(planted.c_str());
  rmdir(dir);
  ASSERT_FALSE(outcome) << "ran: " << outcome->stdout;
  EXPECT_EQ(outcome.error().kind(), IoError::Kind::NotFound);
}

TEST(ChildCommand, BareNameFoundOnlyWithoutExecuteBitIsPermissionDenied) {
  char dir[] = "/tmp/qorin-path-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/qorin-not-executable";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ChildCommand command("qorin-not-executable");
  // The name exists in this directory alone, so EACCES shows that the lookup used the command's
  // own PATH. A search of the parent's PATH would end in "not found".
  command.env("PATH", dir);
  auto outcome = command.output();
  unlink(file.c_str());
  rmdir(dir);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().raw_os_error(), EACCES);
}

TEST(SpawnArgv, InvalidUtf8BecomesReplacementCharacters) {
  auto outcome = spawn_argv(kProbe, {"bad-utf8"});
  ASSERT_TRUE(outcome) << outcome.error().message();
  // This is U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Bad bytes are replaced where they stand and the text around them is kept; the three bytes at
  // the end are a valid euro sign and must come through unchanged.
  EXPECT_EQ(outcome->stdout, "a" + r + "b" + r + "c" + r + r + "d" + r + r + r + "e\xE2\x82\xAC");
}

TEST(ChildCommand, LargeOutputBothWaysBeforeReadingLargeInputDoesNotDeadlock) {
  // Many times a pipe's capacity in each direction, and the child writes all
  // of its output before it reads a byte of its input.
  const long each = 6L * 1024 * 1024;
  std::string input(10 * 1024 * 1024 + 7, '\0');
  unsigned long long sum = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<char>((i * 7919) & 0xff);
    // A running hash that depends on the order of the bytes, so lost, repeated or swapped chunks
    // change it. It wraps modulo 2^64, which is well defined for unsigned types, and the cast
    // keeps bytes above 127 from counting as negative.
    sum = sum * 31 + static_cast<unsigned char>(input[i]);
  }
  ChildCommand command(kProbe);
  command.arg("flood").arg(std::to_string(each)).set_stdin(Stdio::piped());
  apply_child_environment(command);
  auto outcome = command.output(input);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_status, 0);
  EXPECT_EQ(outcome->stdout.size(), static_cast<std::size_t>(each));
  const std::string tail = "\nread " + std::to_string(input.size()) + " " + std::to_string(sum) + "\n";
  // Must be an ASSERT: substr below throws when the text is shorter than the offset.
  ASSERT_EQ(outcome->stderr.size(), static_cast<std::size_t>(each) + tail.size());
  EXPECT_EQ(outcome->stderr.substr(static_cast<std::size_t>(each)), tail);
}

TEST(ChildCommand, ChildThatStopsReadingEndsTheFeedingNotTheAgent) {
  // SIGPIPE keeps its default action here: a write into the closed pipe must
  // not kill the test process.
  auto old = signal(SIGPIPE, SIG_DFL);
  ChildCommand command(kProbe);
  command.arg("no-read").set_stdin(Stdio::piped());
  apply_child_environment(command);
  // Far more than a pipe holds, so the parent is still writing when the reading end closes.
  auto outcome = command.output(std::string(8 * 1024 * 1024, 'x'));
  signal(SIGPIPE, old);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_status, 0);
  // Blocking SIGPIPE around a write would hide the signal but leave it pending, to strike as soon
  // as it is unblocked. None may be left over after the call.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildCommand, DescriptorAsStandardInput) {
  char path[] = "/tmp/qorin-stdin-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  // The child shares the file offset with this descriptor. Without the rewind it would start at
  // the end of the file and read nothing.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ChildCommand command(kProbe);
  command.arg("flood").arg("0").set_stdin(Stdio::from_fd(fd));
  apply_child_environment(command);
  auto outcome = command.output();
  ::close(fd);
  unlink(path);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The same hash as in the large-input test, worked by hand: 97 * 31 + 98 = 3105, and 3105 * 31 +
  // 99 = 96354. The flood size of 0 leaves nothing in front of this line.
  EXPECT_EQ(outcome->stderr, "\nread 3 " + std::to_string((('a' * 31ULL) + 'b') * 31 + 'c') + "\n");
}

TEST(ChildCommand, OutputReadAsAStreamThenWaited) {
  ChildCommand command(kProbe);
  // Standard error is discarded because the loop below drains standard output alone; a second pipe
  // that nobody reads could fill up and stall the child.
  command.arg("flood").arg("300000").set_stderr(Stdio::null());
  apply_child_environment(command);
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error().message();
  // Moving the descriptor out makes this test its owner, so it closes when `out` goes out of
  // scope.
  UniqueFd out = std::move(child->stdout_pipe());
  std::size_t total = 0;
  char buf[4096];
  // Reading goes on until 0, the end of the stream, before wait() is called. 300000 bytes exceed a
  // pipe's usual capacity, so waiting first could leave the child stuck in a write.
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) != 0;) {
    ASSERT_GT(n, 0);
    total += static_cast<std::size_t>(n);
  }
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(total, 300000u);
}

TEST(ChildCommand, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    // Long enough to tell the cases apart: a destructor that merely waited would stall for 100
    // seconds, and one that let go would leave the process running.
    ChildCommand command("/bin/sleep");
    command.arg("100");
    apply_child_environment(command);
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error().message();
    pid = child->id();
  }
  // Reaped already: no such child of ours any more.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// ---- Time limits ----------------------------------------------------------------

using std::chrono_literals::operator""s;

// A scratch file that a shell child writes a process id into.
class PidFile {
 public:
  PidFile() {
    char path[] = "/tmp/qorin-pid-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    path_ = path;
  }
  ~PidFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Gives 0 when the file is empty or gone. Callers must check for a positive value first, since
  // waitpid and kill take 0 to mean the caller's own process group.
  pid_t read() const {
    std::ifstream in(path_);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  std::string path_;
};

// Waits (generously) for a process that need not be our child to end; true
// once it has, also when it is a zombie waiting for whoever inherited it.
bool ends(pid_t pid) {
  // A pidfd can be polled for the end of any process, whereas waitpid works for our own children
  // only.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  // ESRCH means the process has already gone, which counts as ended; any other failure counts as
  // not ended.
  if (fd < 0) return errno == ESRCH;
  struct pollfd p = {static_cast<int>(fd), POLLIN, 0};
  // On a timeout poll returns 0, so after 30 seconds the answer is false.
  const int ready = ::poll(&p, 1, 30000);
  ::close(static_cast<int>(fd));
  return ready == 1;
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line looks like "123 (sleep) S 1 ...", with the state letter two places after the closing
  // parenthesis. The last one is sought because the program name may itself contain parentheses.
  // If the process is gone the text is empty and the result is false.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// An agent killed outright (kill -9) takes the programs it runs with it,
// whichever thread started them and whether or not they lead a group of
// their own: none is left running beside the next agent's start-up.
TEST(ChildCommand, EveryChildDiesWithTheAgent) {
  // Linux ties a parent-death signal to the thread that forked the child, not to the whole
  // process, so starting from a worker thread is a case of its own.
  const struct {
    const char* what;
    bool own_thread;
    bool time_limited;
  } cases[] = {
      {"started by the main thread", false, false},
      {"started by a worker thread that waits for it", true, false},
      {"leading a process group of its own", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t agent = ::fork();
    // This branch plays the agent and must leave through _exit alone: returning would run the
    // remaining tests a second time in the forked copy.
    if (agent == 0) {
      auto run = [&] {
        ChildCommand command("/bin/sleep");
        command.arg("1000");
        apply_child_environment(command);
        if (c.time_limited) command.time_limit(std::chrono::hours(1));
        auto child = command.spawn();
        if (!child) ::_exit(1);
        // The id goes to the test before wait() blocks, so the agent is still alive, with its
        // starting thread in wait(), when it is killed.
        const pid_t id = child->id();
        (void)!::write(report[1], &id, sizeof id);
        (void)child->wait();
      };
      if (c.own_thread) {
        std::thread worker(run);
        worker.join();
      } else {
        run();
      }
      ::_exit(0);
    }
    ::close(report[1]);
    // The test has closed its own writing end, so an agent that fails early gives an end of file
    // here and a failed assertion, not a hang.
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    // Seen running before the kill, so that its end below can be put down to the agent's death.
    ASSERT_TRUE(running(child));
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    // The sleep is a grandchild of the test, so waitpid cannot watch it.
    EXPECT_TRUE(ends(child)) << "pid " << child << " outlived its agent";
    if (running(child)) ::kill(child, SIGKILL);
  }
}

TEST(TimeLimit, ProgramStillRunningIsKilledWithItsGroupAndReaped) {
  struct Case {
    const char* name;
    bool through_spawn_argv;  // else a built child, waited without reading
  };
  for (const Case c : {Case{"spawn_argv", true}, Case{"wait", false}}) {
    SCOPED_TRACE(c.name);
    // In the script $$ is the shell, the direct child that the call must reap, and $! is the
    // background sleep, a grandchild. Both ids are written before the last sleep starts to use up
    // the limit.
    PidFile child_pid, grandchild_pid;
    // The background sleep keeps nothing of ours open: only the group kill
    // can reach it.
    const std::vector<std::string> args{
        "-c", "echo $$ > " + child_pid.path() + "; sleep 1000 >/dev/null 2>&1 & echo $! > " +
                  grandchild_pid.path() + "; sleep 1000"};
    // Just a starting value: each branch below either assigns the real error or returns from a
    // failed assertion.
    IoError error = IoError::from_errno(0);
    if (c.through_spawn_argv) {
      auto outcome = spawn_argv("/bin/sh", args, 1s);
      ASSERT_FALSE(outcome) << "exit " << outcome->exit_status;
      error = outcome.error();
    } else {
      // On this route the limit is set on the command and its expiry is reported by wait().
      ChildCommand command("/bin/sh");
      command.args(args).set_stdout(Stdio::null()).set_stderr(Stdio::null()).time_limit(1s);
      apply_child_environment(command);
      auto child = command.spawn();
      ASSERT_TRUE(child) << child.error().message();
      auto status = child->wait();
      ASSERT_FALSE(status) << "exit " << *status;
      error = status.error();
    }
    EXPECT_EQ(error.kind(), IoError::Kind::TimedOut);
    EXPECT_EQ(error.message(), "timed out after 1 second");
    const pid_t child = child_pid.read();
    const pid_t grandchild = grandchild_pid.read();
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    // The child was reaped by the call; the grandchild was killed.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(ends(grandchild));
  }
}

TEST(TimeLimit, DescendantHoldingTheOutputNeitherKeepsTheCallNorIsKilled) {
  // The shell exits at once with status 3, leaving a background sleep that
  // holds standard output and error open, as a daemon started by a reload
  // may.
  auto outcome = spawn_argv("/bin/sh", {"-c", "sleep 1000 & echo $!; echo done; exit 3"}, 1s);
  // The pipes do not reach their end while the sleep holds them, so the call has to finish on the
  // shell's exit and still hand over what was written before it.
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_status, 3);
  std::istringstream out(outcome->stdout);
  long pid = 0;
  std::string done;
  out >> pid >> done;
  EXPECT_EQ(done, "done");
  // Checked before the kill below, because kill with 0 would hit the test's own process group.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(running(static_cast<pid_t>(pid)));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(TimeLimit, ProgramThatEndsInTimeGivesItsOutcome) {
  auto outcome = spawn_argv(kProbe, {"exit", "3"}, 60s);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_status, 3);
  EXPECT_EQ(outcome->stdout, "out\n");
  EXPECT_EQ(outcome->stderr, "err\n");
}

TEST(TimeLimit, TextSaysHowLongTheLimitWas) {
  EXPECT_EQ(IoError::timed_out(std::chrono::seconds(120)).message(), "timed out after 120 seconds");
  EXPECT_EQ(IoError::timed_out(std::chrono::seconds(1)).message(), "timed out after 1 second");
  // 1500 ms is not a whole number of seconds, so the text changes unit and does not round.
  EXPECT_EQ(IoError::timed_out(std::chrono::milliseconds(1500)).message(),
            "timed out after 1500 milliseconds");
}


// ---- Output capture -------------------------------------------------------------

namespace capture {

// Runs the script with the fixed environment and empty input. The shell parses the text again, so
// a backslash meant for it is doubled in the C++ literals.
Result<CommandOutcome, IoError> run_shell(const std::string& script, const OutputCapture& capture) {
  ChildCommand command("/bin/sh");
  command.arg("-c").arg(script);
  apply_child_environment(command);
  return command.output({}, capture);
}

TEST(OutputCapture, StandardOutputUpToTheLimitIsKeptAndOneByteMoreKillsTheChild) {
  OutputCapture capture;
  // The limit is inclusive: 1048576 bytes are accepted and 1048577 end in TooLarge with no
  // outcome.
  capture.stdout_max = 1048576;
  auto exact = run_shell("head -c 1048576 /dev/zero", capture);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->stdout.size(), 1048576u);

  // The child would sleep for ever after writing: only killing it ends the call.
  auto over = run_shell("head -c 1048577 /dev/zero; exec sleep 1000", capture);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), IoError::Kind::TooLarge);
}

TEST(OutputCapture, StandardErrorPastItsLimitIsDrainedAndDropped) {
  OutputCapture capture;
  capture.stderr_keep = 100;
  // 300000 bytes are more than a pipe usually holds, so if reading stopped after the 100 kept
  // bytes the pipeline would block and "done" would never be printed.
  auto outcome = run_shell("head -c 300000 /dev/zero | tr '\\0' e >&2; echo done", capture);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->stderr, std::string(100, 'e'));
  EXPECT_EQ(outcome->stdout, "done\n");
  EXPECT_EQ(outcome->exit_status, 0);
}

TEST(OutputCapture, RawBytesComeBackUnchanged) {
  OutputCapture capture;
  capture.raw_bytes = true;
  // The octal escapes make bytes that are not valid UTF-8: 0xFF and 0xFE can never occur in it,
  // and a lone 0xC3 is the start of an unfinished character.
  auto outcome = run_shell("printf 'a\\377\\376\\r\\000b'; printf '\\303' >&2", capture);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The length is given because the expected text contains a NUL, at which a plain literal would
  // end.
  EXPECT_EQ(outcome->stdout, std::string("a\xff\xfe\r\0b", 6));
  EXPECT_EQ(outcome->stderr, "\xc3");
}

}  // namespace capture

// Programs given one lock run one at a time while every other program still
// overlaps them. A program that sees another's marker records an overlap.
TEST(HoldUntilCollected, ChildrenGivenOneLockRunOneAtATimeWhileOthersOverlap) {
  char dir[] = "/tmp/qorin-held-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  const std::string program = root + "/mark";
  // mkdir either creates the marker or fails because it exists, in a single step, so two copies
  // cannot both believe they came first. The argument names the group, so held and free programs
  // use separate markers and logs.
  const std::string text = "#!/bin/sh\nmkdir \"$1.held\" 2>/dev/null || echo overlap >> \"$1.log\"\n"
                           "sleep 0.2\nrmdir \"$1.held\" 2>/dev/null\nexit 0\n";
  int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  // The file is written in full and closed before a thread starts it, since Linux refuses to
  // execute a file that is open for writing.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);

  // The commands refer to this mutex, so it has to outlive every thread; all of them are joined
  // before it is checked and destroyed.
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    // Two ways to reap: waited for, and dropped (killed and reaped) after
    // the program ended.
    threads.emplace_back([&, i] {
      // Of the twelve threads, i = 0, 3, 6 and 9 run without the lock, and the other eight share
      // it: those with remainder 1 use output(), those with remainder 2 drop the child.
      const bool held = i % 3 != 0;
      ChildCommand command = argv_command(program, {root + (held ? "/held" : "/free")});
      if (held) command.hold_until_collected(lock);
      if (i % 3 == 2) {
        auto child = command.set_stdout(Stdio::null()).set_stderr(Stdio::null()).spawn();
        ASSERT_TRUE(child) << child.error().message();
        siginfo_t info{};
        // WNOWAIT waits for the program to end but leaves it unreaped, so that the destructor is
        // what collects it. The loop repeats a call interrupted by a signal.
        while (::waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        // Leaving the scope destroys the child object, which must reap the process and let go of
        // the lock, or the next held program would never start.
        return;
      }
      auto outcome = command.output();
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->exit_status, 0);
    });
  }
  for (auto& t : threads) t.join();

  struct stat st {};
  // A log file exists only if some copy found the marker already there, so a failing stat means no
  // overlap was seen.
  EXPECT_NE(::stat((root + "/held.log").c_str(), &st), 0) << "two children holding one lock overlapped";
  // Everything else still runs side by side: four copies sleeping 200 ms
  // each overlap at least once.
  EXPECT_EQ(::stat((root + "/free.log").c_str(), &st), 0);
  // The lock is free once every child is collected.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace qorin::core::process

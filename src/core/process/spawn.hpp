// Running programs: the one fixed child environment, and children whose
// standard input is fed while their output is drained.
//
// Every child begins as child_setup.hpp describes, the order included, and
// makes system calls only until its execve. It gets an empty signal mask,
// default dispositions for every signal, descriptors 0, 1 and 2 only and a
// core limit of 0/0. Every child dies with the agent (SIGKILL as its
// parent-death signal), so an agent killed with -9 leaves no dump, load or
// archiver of its own running beside the next agent's start-up; the thread
// that starts a child must therefore outlive it, which holds for every
// caller since each waits for (or drops, which kills and reaps) its own
// children. The one exception is a child started with `outlive_agent`: a
// tool that commits several files in turn and must not be cut between two
// of them (useradd and the other writers of the user databases).
//
// A program the daemon waits on while it holds a process-wide lock (a
// validator, a reload, a restart) runs under a time limit, so one hung
// program cannot stall every later change; long work a user starts on
// purpose (an archive, an extraction) runs without one, and never under a
// global lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/account_work.hpp"
#include "core/process/command_outcome.hpp"
#include "core/process/io_error.hpp"
#include "core/process/unique_fd.hpp"
#include "core/result.hpp"

namespace qorin::core::process {

inline constexpr std::string_view CHILD_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::string_view CHILD_LC_ALL = "C";

// The time limit of a program run under a process-wide lock, and of a status
// query a request waits on. Far above what a configuration test, a reload or
// a status query takes on a healthy host.
inline constexpr std::chrono::seconds PROGRAM_TIME_LIMIT{120};

// How `wait_with_output` keeps what a child writes. The defaults keep all of
// it, as UTF-8 with invalid sequences replaced.
struct OutputCapture {
  // More standard output than this many bytes fails the call with a TooLarge
  // error; the child (with its group, under a time limit) is killed and
  // reaped first, so a runaway program never fills the daemon's memory.
  std::size_t stdout_max = SIZE_MAX;
  // Standard error past this many bytes is read and dropped.
  std::size_t stderr_keep = SIZE_MAX;
  // Both outputs exactly as written, invalid UTF-8 included (a table that
  // goes back to the program it came from must not lose a byte).
  bool raw_bytes = false;
};

// Where one of a child's standard streams goes.
class Stdio {
 public:
  enum class Kind { Null, Piped, Inherit, Fd };
  // The null device: reads see end of file, writes vanish.
  static Stdio null() { return Stdio(Kind::Null, -1); }
  // A pipe whose other end the parent gets in the `Child`.
  static Stdio piped() { return Stdio(Kind::Piped, -1); }
  // The agent's own stream of the same number.
  static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
  // A descriptor the caller keeps owning (for example an open archive as
  // standard input); it must stay open until `spawn` returns.
  static Stdio from_fd(int fd) { return Stdio(Kind::Fd, fd); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// A started child. Reap it with `wait` or `wait_with_output`; a child that is
// dropped without that is killed and reaped, so no zombie is left behind.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }
  // The parent's ends of the piped streams (invalid when not piped). Callers
  // that stream may move them out.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Closes standard input (so the child sees end of file), waits for this
  // child only, and gives its exit status, or -1 when a signal ended it.
  // Under a time limit, a child still running at the limit is killed with
  // its process group and reaped, and the wait fails with a TimedOut error.
  Result<int, IoError> wait();
  // wait(), giving the raw status that waitpid reported (a signal's number
  // included).
  Result<int, IoError> wait_status();

  // Writes `input` to the piped standard input while reading the piped
  // standard output and error to their end, then closes standard input and
  // waits. A child that stops reading early ends the feeding, not the call.
  //
  // Under a time limit, the reading ends at the limit too: a child still
  // running then is killed with its process group and reaped, and the call
  // fails with a TimedOut error. When the child has exited but something it
  // left behind (a daemon a reload started) still holds its output open, the
  // reading stops a short grace after the exit, nothing is killed, and the
  // outcome carries the child's real exit status and what was read.
  Result<CommandOutcome, IoError> wait_with_output(std::string_view input = {},
                                                   const OutputCapture& capture = {});

 private:
  friend class ChildCommand;
  using Clock = std::chrono::steady_clock;

  Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  // Kills the child (with its process group, under a time limit) and reaps
  // it.
  void kill_and_reap() noexcept;
  // Whether the child has exited (it is left for wait to reap); under a time
  // limit only, where the exit is watched through pidfd_ or, without one, by
  // asking the kernel again.
  bool has_exited() const noexcept;
  // Waits until the child has exited or `until` has come; true on exit.
  Result<bool, IoError> exited_by(Clock::time_point until) const;

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  // Set under a time limit: the child then leads its own process group.
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds limit_{0};
  UniqueFd pidfd_;  // readable once the child has exited; may be missing
  // Held from before the child's start until it is reaped (see
  // ChildCommand::hold_until_collected).
  std::unique_lock<std::mutex> held_;
  // The account work the child was started for (see account_work.hpp): the
  // child then leads its own process group, registered there until it exits.
  AccountWorkScope* work_ = nullptr;
  // Whether the child leads a process group of its own.
  bool own_group() const noexcept { return deadline_.has_value() || work_ != nullptr; }
  // Called once the child has exited or been killed, before it is reaped.
  void leave_work() noexcept;
};

// The description of a child a caller is building. The environment starts
// empty: nothing of the agent's own environment reaches a child unless set
// here (normally through `apply_child_environment`). The working directory
// and the user stay those of the agent.
class ChildCommand {
 public:
  explicit ChildCommand(std::string program);

  // One argument, passed as exactly one argument: no shell, no splitting.
  ChildCommand& arg(std::string value);
  ChildCommand& args(const std::vector<std::string>& values);
  ChildCommand& env_clear();
  ChildCommand& env(std::string name, std::string value);
  // Runs the child under a time limit counted from its start: it leads a
  // process group of its own, and waiting for it (wait, wait_with_output,
  // output) ends at the limit, killing the whole group. Without it (the
  // default) waits have no limit, for work a user starts on purpose.
  ChildCommand& time_limit(std::chrono::milliseconds limit);
  // Defaults: standard input from the null device, output and error piped.
  ChildCommand& set_stdin(Stdio how);
  ChildCommand& set_stdout(Stdio how);
  ChildCommand& set_stderr(Stdio how);
  // The child's file-creation mask; without it the agent's own is kept.
  ChildCommand& file_mask(mode_t mask);
  // The child does not die with the agent (no parent-death signal; SIGPIPE
  // ignored, so a write to the dead agent's pipes fails instead of ending
  // it). Only for a short program that must finish what it started; give it
  // a time limit, which ends it while the agent lives.
  ChildCommand& outlive_agent();
  // Takes `lock` before the child exists and holds it until the child is
  // collected (waited for, or killed and reaped when dropped), so that
  // programs that must never overlap run one at a time. A start that fails
  // releases it at once. `lock` must outlive the child.
  ChildCommand& hold_until_collected(std::mutex& lock);

  const std::string& program() const { return program_; }
  const std::optional<std::chrono::milliseconds>& limit() const { return limit_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }

  // Starts the child. A program without "/" is looked up in the child's own
  // PATH. Fails when the program is missing or not executable, when a text
  // holds a NUL byte (invalid input), or when there are no resources; on a
  // thread whose account work was cancelled, with ECANCELED, nothing started.
  Result<Child, IoError> spawn() const;

  // Starts the child with output and error piped and runs it to its end,
  // feeding `input` when standard input is piped.
  Result<CommandOutcome, IoError> output(std::string_view input = {},
                                         const OutputCapture& capture = {}) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  Stdio stdin_ = Stdio::null();
  Stdio stdout_ = Stdio::piped();
  Stdio stderr_ = Stdio::piped();
  std::optional<std::chrono::milliseconds> limit_;
  std::optional<mode_t> mask_;
  std::mutex* held_until_collected_ = nullptr;
  bool outlives_agent_ = false;
};

// Clears the child's environment and sets only PATH and LC_ALL (so that tools
// print untranslated, parseable text). Returns the same command.
ChildCommand& apply_child_environment(ChildCommand& command);

// The command spawn_argv runs: `program` with `args`, the fixed environment
// and standard input from the null device; for a caller that adds to it.
ChildCommand argv_command(std::string_view program, const std::vector<std::string>& args);

// Runs `program` with `args` and the fixed environment, standard input from
// the null device, and collects its output without size or time limit. Only
// a failure to start or wait is an error; the program's own failure is an
// outcome.
Result<CommandOutcome, IoError> spawn_argv(std::string_view program,
                                           const std::vector<std::string>& args);

// The same under a time limit (normally PROGRAM_TIME_LIMIT): a program still
// running at `limit` is killed with its process group, and the call fails
// with a TimedOut error whose text says so ("timed out after 120 seconds").
// A descendant that keeps the output open after the program has exited does
// not keep the call waiting (see Child::wait_with_output).
Result<CommandOutcome, IoError> spawn_argv(std::string_view program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit);

}  // namespace qorin::core::process

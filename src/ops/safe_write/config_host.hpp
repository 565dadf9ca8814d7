// How the transactional writes run their validate and reload commands.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/process/command_outcome.hpp"
#include "core/process/spawn.hpp"
#include "core/result.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::safe_write {

using core::command_outcome::CommandOutcome;

// A program path and its arguments, taken from the distribution adapter
// (for example the web server with "-t", or the service manager with
// "reload" and the unit).
struct Command {
  std::string program;
  std::vector<std::string> args;
  // Texts that make a validation refuse although the validator exited 0: a
  // warning the program lets pass but the caller must not (nginx ignores a
  // server name listed twice and serves whichever file it read first).
  std::vector<std::string> refusing_warnings = {};
  // For a reload that only signals a server's master, which then loads the
  // tree on its own: the master's pid file. A host that can watch the
  // master waits for the load to take effect (the sites' host does, for
  // nginx).
  std::string master_pid_file = {};
  // For a reload after which the server serves the change only once it
  // accepts on this Unix socket (php-fpm opens a new pool's socket after
  // the master has re-executed itself). A host that can connect waits for
  // it while the master of master_pid_file runs (the PHP host does).
  std::string serving_socket = {};
};

class ConfigHost {
 public:
  virtual ~ConfigHost() = default;
  // Runs the program to its end with the fixed child environment and returns
  // its outcome whatever the exit status. Only a program that cannot be
  // started or waited for is an error: SafeWriteError::Spawn with the program
  // path unchanged and the text of the underlying error. The program runs
  // while CONFIG_WRITES is held, so it gets a time limit: one still running
  // at the limit is killed with its process group, and the error's text says
  // it timed out.
  virtual core::Result<CommandOutcome, SafeWriteError> run(const std::string& program,
                                                           const std::vector<std::string>& args) = 0;
  // Called with CONFIG_WRITES held before anything of the tree that
  // `reload` tells its server about changes: a Reload error while that
  // server may still be loading an earlier tree, which must not see a file
  // swapped under it. Here: always ready.
  virtual core::Result<void, SafeWriteError> settle(const Command& reload);
  // Runs `reload`; an exit status other than 0 is Reload with its standard
  // error. A host that watches the server also waits, bounded, until the
  // server serves the tree, and reports a reload that did not take effect
  // as Reload. Here: the command alone.
  virtual core::Result<void, SafeWriteError> reload(const Command& reload);
};

// The contract of ConfigHost::run, for process hosts to implement it with:
// runs the program through spawn_argv (fixed environment, no shell) under
// `limit` and returns its outcome, or SafeWriteError::Spawn when it cannot
// be started or waited for, or ran out of time ("could not run
// /usr/sbin/nginx: timed out after 120 seconds"). Tests pass a shorter limit.
core::Result<CommandOutcome, SafeWriteError> run_config_command(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = core::process::PROGRAM_TIME_LIMIT);

}  // namespace qorin::ops::safe_write

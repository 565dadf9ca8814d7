// An account's crontab, read and replaced through the system's crontab
// program, run as root with "-u ACCOUNT". The agent never touches cron's
// spool directory itself.
//
// A table is only ever installed when it can be read back: a read keeps at
// most kOutputLimit bytes of the program's output, so an install of a larger
// table is refused before the program runs (status -2). The read keeps the
// output's bytes as they are: the lines others wrote go back unchanged, even
// when they are not UTF-8.
//
// Both calls first check that the account is a hosting account
// (CronAccount::ids): a missing user, root, a system user such as nobody or
// a user homed anywhere but /home/NAME is Privileged and no program runs, so
// no request can reach any table but a hosting account's.
//
// The crontab program runs with the fixed child environment and the
// PROGRAM_TIME_LIMIT; one still running then is killed with its group and
// the call fails with -1. Its own error text is neither returned nor logged.
#pragma once

#include <cstddef>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "core/process/spawn.hpp"
#include "core/validation/name.hpp"
#include "distro/distro.hpp"
#include "ops/cron/cron_host.hpp"

namespace qorin::ops::cron {

class CrontabSpool {
 public:
  // The most a read keeps of each output stream, and so the largest table
  // installed.
  static constexpr std::size_t kOutputLimit = 262144;

  // `adapter` names the crontab program and lives as long as the process.
  explicit CrontabSpool(const distro::DistroAdapter& adapter) : adapter_(&adapter) {}
  explicit CrontabSpool(const distro::DistroAdapter&& adapter) = delete;

  // `crontab -u ACCOUNT -l`: the table's text (which may be empty), or
  // nothing when the program says the account has no crontab (a failure
  // with no output and "no crontab for" in its error). CrontabRefused with
  // -2 when it prints more than kOutputLimit bytes (the program is killed
  // first, never waited out), -1 when it cannot be run, or its exit code.
  // `meanwhile`, when set, runs once while the program runs, or before
  // returning when the program could not be started.
  CronResult<std::optional<std::string>> read(const CronAccount& account,
                                              const std::function<void()>& meanwhile = {}) const;

  // Writes `text` to a new file in AgentPaths::kRunScratchDir (made 0700
  // with missing parents 0755, and set back to 0700 on every call), runs
  // `crontab -u ACCOUNT FILE` and removes the file whatever happened.
  // CrontabRefused with -2 for a text over kOutputLimit (nothing runs), -1
  // when the scratch file cannot be prepared or the program cannot be run,
  // or its exit code.
  CronResult<void> install(const CronAccount& account,
                           std::string_view text) const;

  // Runs `command` with standard output and error piped and read together
  // (poll), keeping their bytes raw: standard output past kOutputLimit kills
  // and reaps the child and fails with -2; standard error past the limit is
  // read and dropped. -1 when it cannot be started or waited for.
  // `meanwhile`, when set, runs once the child has started, before its
  // output is read.
  static CronResult<core::process::CommandOutcome> run_bounded(
      const core::process::ChildCommand& command, const std::function<void()>& meanwhile = {});

 private:
  const distro::DistroAdapter* adapter_;
};

}  // namespace qorin::ops::cron

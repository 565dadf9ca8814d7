/*
 * Lists or replaces an account's table by running the crontab program as a child process. Both
 * calls settle the account first and build their command line with the same helper. A listing
 * comes back through pipes with a size bound, while an install hands the program a scratch file
 * that is removed before the result is looked at. Local failures become the fixed negative
 * statuses, and a non-zero exit code of the program is passed on as it is.
 */
#include "ops/cron/crontab_spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/paths.hpp"
#include "core/priv/privs.hpp"
#include "core/process/write_whole.hpp"

namespace qorin::ops::cron {

namespace {

using core::Err;
using core::Unit;
using core::UniqueFd;
using core::agent_paths::AgentPaths;
using core::process::ChildCommand;
using core::process::OutputCapture;
using core::process::Stdio;
namespace privs = core::privs;

// Searched for anywhere in the error output, so text before or after the phrase, such as the
// account's name, does not matter.
constexpr std::string_view kNoCrontab = "no crontab for";

CronError refused(std::int32_t status) { return CronError::crontab_refused(status); }

// Keeps only the error of the lookup: the program is given the account's name, so the ids
// themselves are not needed here.
CronResult<void> resolvable(const CronAccount& account) {
  auto ids = account.ids();
  if (!ids) return Err{ids.error()};
  return Unit{};
}

// The part both calls share; the caller adds "-l" or a file path and sets the three streams.
ChildCommand crontab_command(const distro::DistroAdapter& adapter,
                             const CronAccount& account) {
  ChildCommand command{std::string(adapter.crontab_binary())};
  command.arg("-u").arg(account.name().str());
  core::process::apply_child_environment(command);
  command.time_limit(core::process::PROGRAM_TIME_LIMIT);
  return command;
}

// "crontab-{agent pid}-{nanoseconds since the epoch}".
std::string scratch_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 here, which keeps a minus sign out of the name.
  const long long nanos =
      since_epoch.count() < 0
          ? 0
          : static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return "crontab-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// The scratch directory, made when missing and set to 0700 (whatever mode
// it was given meanwhile). It is root's: a link there is refused.
CronResult<UniqueFd> scratch_directory() {
  const std::string dir(AgentPaths::kRunScratchDir);
  // mkdir makes one level at a time, so the parent has to come first. EEXIST counts as success for
  // both.
  const std::string parent = dir.substr(0, dir.rfind('/'));
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return Err{refused(CronError::kNotRun)};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err{refused(CronError::kNotRun)};
  // The mode is set through the descriptor, so it lands on the directory that was opened and not
  // on whatever the path names by then.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), 0700) != 0) return Err{refused(CronError::kNotRun)};
  return fd;
}

// A new 0600 file in `dir` holding `text`, flushed; its name. Nothing is
// left behind when a step fails.
CronResult<std::string> scratch_file(int dir, std::string_view text) {
  // The name holds the time: a second try gets another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string name = scratch_name();
    auto file = privs::create_file_in_directory(dir, name, 0600);
    if (!file) {
      // Only a taken name is worth another try; any other failure ends the call at once.
      if (file.error().kind() == core::IoError::Kind::AlreadyExists) continue;
      return Err{refused(CronError::kNotRun)};
    }
    // The flush runs only after a whole write, and a failure of either removes the file: a partly
    // written table must never reach the program.
    const bool written = core::write_whole(file->get(), text) && ::fsync(file->get()) == 0;
    file->reset();
    if (!written) {
      (void)privs::remove_file_in_directory(dir, name);
      return Err{refused(CronError::kNotRun)};
    }
    return name;
  }
  return Err{refused(CronError::kNotRun)};
}

}  // namespace

CronResult<core::process::CommandOutcome> CrontabSpool::run_bounded(
    const ChildCommand& command, const std::function<void()>& meanwhile) {
  auto child = command.spawn();
  if (!child) return Err{refused(CronError::kNotRun)};
  // The program fills its pipes meanwhile; it waits for them to be read,
  // within the time limit that started with it.
  if (meanwhile) meanwhile();
  OutputCapture capture;
  // The two limits act differently: a cut table would lose lines once it was installed again, so
  // too much output is an error, while error text is only searched for a phrase and may be cut.
  capture.stdout_max = kOutputLimit;
  capture.stderr_keep = kOutputLimit;
  capture.raw_bytes = true;
  auto outcome = child->wait_with_output({}, capture);
  if (!outcome) {
    const bool too_large = outcome.error().kind() == core::IoError::Kind::TooLarge;
    return Err{refused(too_large ? CronError::kTooLarge : CronError::kNotRun)};
  }
  return std::move(*outcome);
}

CronResult<std::optional<std::string>> CrontabSpool::read(
    const CronAccount& account, const std::function<void()>& meanwhile) const {
  // Shared by the three places that may run the callback, so that it runs once whichever way the
  // call goes.
  bool ran = false;
  const std::function<void()> run_meanwhile = [&] {
    if (meanwhile && !ran) meanwhile();
    ran = true;
  };
  auto resolved = resolvable(account);
  if (!resolved) {
    run_meanwhile();
    return Err{resolved.error()};
  }
  ChildCommand command = crontab_command(*adapter_, account);
  command.arg("-l").set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto outcome = run_bounded(command, run_meanwhile);
  // Does nothing when the child started, since run_bounded has then run the callback already; it
  // covers a failed spawn.
  run_meanwhile();
  if (!outcome) return Err{outcome.error()};
  // Exit status 0 with no output is an existing but empty table, kept apart from no table at all.
  if (outcome->exit_status == 0) return std::optional<std::string>(std::move(outcome->stdout));
  // Both signs are required. Exit status 1 with "no crontab for NAME" and no output reads as no
  // table; the same status with another error text is refused with 1.
  if (outcome->stdout.empty() && outcome->stderr.find(kNoCrontab) != std::string::npos) {
    return std::optional<std::string>();
  }
  return Err{refused(outcome->exit_status)};
}

CronResult<void> CrontabSpool::install(const CronAccount& account,
                                       std::string_view text) const {
  QORIN_TRY_VOID(resolvable(account));
  // Exactly 262144 bytes still pass and 262145 are refused, matching what a read accepts.
  if (text.size() > kOutputLimit) return Err{refused(CronError::kTooLarge)};
  auto dir = scratch_directory();
  if (!dir) return Err{dir.error()};
  auto name = scratch_file(dir->get(), text);
  if (!name) return Err{name.error()};

  ChildCommand command = crontab_command(*adapter_, account);
  command.arg(std::string(AgentPaths::kRunScratchDir) + "/" + *name);
  command.set_stdin(Stdio::null()).set_stdout(Stdio::null()).set_stderr(Stdio::null());
  // Gathers a failed spawn and a failed wait into one value, so the removal below happens on every
  // path before the status is judged.
  auto status = [&]() -> core::Result<int, core::IoError> {
    auto child = command.spawn();
    if (!child) return Err{child.error()};
    return child->wait();
  }();
  (void)privs::remove_file_in_directory(dir->get(), *name);

  if (!status) return Err{refused(CronError::kNotRun)};
  if (*status != 0) return Err{refused(*status)};
  return Unit{};
}

}  // namespace qorin::ops::cron

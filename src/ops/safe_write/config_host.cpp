/*
 * Maps what happens to a child process onto SafeWriteError: a program that could not be run
 * becomes Spawn, while a nonzero exit status passes through run_config_command as an ordinary
 * outcome and is judged by its user, as reload does after calling the virtual run.
 */
#include "ops/safe_write/config_host.hpp"

#include "core/process/spawn.hpp"

namespace qorin::ops::safe_write {

core::Result<CommandOutcome, SafeWriteError> run_config_command(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::milliseconds limit) {
  auto outcome = core::process::spawn_argv(program, args, limit);
  if (!outcome) return core::Err{SafeWriteError::Spawn{program, outcome.error().message()}};
  return std::move(outcome).value();
}

core::Result<void, SafeWriteError> ConfigHost::settle(const Command& /*reload*/) {
  return core::Unit{};
}

core::Result<void, SafeWriteError> ConfigHost::reload(const Command& reload) {
  auto reloaded = run(reload.program, reload.args);
  if (!reloaded) return core::Err{std::move(reloaded).error()};
  // Standard error can be moved out because the outcome is discarded here.
  if (reloaded->exit_status != 0) return core::Err{SafeWriteError::Reload{std::move(reloaded->stderr)}};
  return core::Unit{};
}

}  // namespace qorin::ops::safe_write

#include "ops/safe_write/config_host.hpp"

#include "core/process/spawn.hpp"

namespace qorin::ops::safe_write {

core::Result<CommandOutcome, SafeWriteError> run_config_command(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::milliseconds limit) {
  auto outcome = core::utils::spawn_argv(program, args, limit);
  if (!outcome) return core::Err{SafeWriteError::Spawn{program, outcome.error().message()}};
  return std::move(outcome).value();
}

}  // namespace qorin::ops::safe_write

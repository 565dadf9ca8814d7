/*
 * Lets a host that supplies only `run` answer `start` too: the program runs to its end inside
 * `start`, and its outcome is held in an object until `finish` collects it. A failure to run
 * therefore surfaces from `start`.
 */
#include "ops/accounts/system_host.hpp"

#include <utility>

namespace qorin::ops::accounts {
namespace {

// A program that has already run to its end: `finish` hands on its result.
class FinishedProgram final : public StartedProgram {
 public:
  explicit FinishedProgram(core::process::CommandOutcome outcome) : outcome_(std::move(outcome)) {}

  // Moves the outcome out, so a second call would hand over a moved-from value.
  AccountResult<core::process::CommandOutcome> finish() override { return std::move(outcome_); }

 private:
  core::process::CommandOutcome outcome_;
};

}  // namespace

AccountResult<std::unique_ptr<StartedProgram>> SystemHost::start(
    const std::string& program, const std::vector<std::string>& args) const {
  auto outcome = run(program, args);
  if (!outcome) return core::Err{std::move(outcome).error()};
  return std::unique_ptr<StartedProgram>(
      std::make_unique<FinishedProgram>(std::move(outcome).value()));
}

bool SystemHost::wait_for_database_writers(std::chrono::milliseconds) const { return true; }

}  // namespace qorin::ops::accounts

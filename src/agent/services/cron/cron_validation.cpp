/*
 * Turns the raw fields of cron requests into parsed values, one check after another, and returns
 * at the first one that fails with its error ready for the reply. Updates build on
 * validated_entry, and creations and updates share the schedule and command checks, so the same
 * bad input gets the same answer from either. The functions keep no state between calls.
 */
#include "agent/services/cron/cron_validation.hpp"

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services::cron_validation {

namespace {

using core::Err;
namespace v = core::validation;

v1::AgentError invalid(std::string message) {
  return rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message));
}

Checked<v::CronCommand> validated_command(std::string_view text) {
  auto command = v::CronCommand::parse(text);
  if (!command) return Err{invalid(command.error().message())};
  return std::move(*command);
}

}  // namespace

Checked<ValidatedEntry> validated_entry(std::string_view account, std::string_view entry_id) {
  auto name = validated_account(account);
  if (!name) return Err{std::move(name).error()};
  // Parsed only once the account has passed: with both wrong, the reply speaks of the account.
  auto id = v::CronEntryId::parse(entry_id);
  if (!id) return Err{invalid(id.error().message())};
  return ValidatedEntry{std::move(*name), std::move(*id)};
}

Checked<v::CronSchedule> validated_schedule(bool present, const v1::CronSchedule& schedule) {
  // Presence is passed in because protobuf hands back a default instance for an unset message
  // field. Without this check a missing schedule would be parsed as one with default fields.
  if (!present) return Err{invalid("a cron entry needs a schedule")};
  auto parsed = v::CronSchedule::parse(schedule.minute(), schedule.hour(), schedule.day_of_month(),
                                       schedule.month(), schedule.day_of_week());
  if (!parsed) return Err{invalid(parsed.error().message())};
  return std::move(*parsed);
}

Checked<ValidatedCreation> validated_creation(const v1::CreateCronEntryRequest& request) {
  auto account = validated_account(request.account_username());
  if (!account) return Err{std::move(account).error()};
  auto schedule = validated_schedule(request.has_schedule(), request.schedule());
  if (!schedule) return Err{std::move(schedule).error()};
  auto command = validated_command(request.command());
  if (!command) return Err{std::move(command).error()};
  std::optional<std::uint32_t> max_entries;
  // Left empty when the request does not set it, so a max_entries of 0 that was sent stays
  // distinct from none at all.
  if (request.has_max_entries()) max_entries = request.max_entries();
  return ValidatedCreation{std::move(*account), std::move(*schedule), std::move(*command), max_entries};
}

Checked<ValidatedUpdate> validated_update(const v1::UpdateCronEntryRequest& request) {
  auto entry = validated_entry(request.account_username(), request.entry_id());
  if (!entry) return Err{std::move(entry).error()};
  auto schedule = validated_schedule(request.has_schedule(), request.schedule());
  if (!schedule) return Err{std::move(schedule).error()};
  auto command = validated_command(request.command());
  if (!command) return Err{std::move(command).error()};
  return ValidatedUpdate{std::move(entry->account), std::move(entry->id), std::move(*schedule),
                         std::move(*command)};
}

Checked<ValidatedEnvironment> validated_environment(const v1::SetCronEnvironmentRequest& request) {
  auto account = validated_account(request.account_username());
  if (!account) return Err{std::move(account).error()};
  std::vector<ops::cron::CronEnvironment> variables;
  variables.reserve(static_cast<std::size_t>(request.variables_size()));
  for (const auto& variable : request.variables()) {
    auto name = v::EnvVarName::parse(variable.name());
    if (!name) return Err{invalid(name.error().message())};
    auto value = v::EnvVarValue::parse(variable.value());
    if (!value) return Err{invalid(value.error().message())};
    // Built only to learn whether the pair can be written as a line, after name and value have
    // each passed alone; the line itself is dropped. It must come before the push_back, which
    // moves both away.
    if (auto line = v::cron_variable_line(*name, *value); !line) {
      return Err{invalid(line.error().message())};
    }
    variables.push_back(ops::cron::CronEnvironment{std::move(*name), std::move(*value)});
  }
  // A request without variables passes with an empty list.
  return ValidatedEnvironment{std::move(*account), std::move(variables)};
}

}  // namespace qorin::agent::services::cron_validation

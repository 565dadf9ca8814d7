// The checks of the Cron requests, in the order they run: each gives the
// validated values, or the reply's error for the first check that fails
// (code InvalidArgument, the check's text, empty detail). Nothing reaches
// the host before they pass.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/v1/cron.pb.h"
#include "core/result.hpp"
#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"
#include "ops/cron/model/cron_environment.hpp"

namespace qorin::agent::services::cron_validation {

template <class T>
using Checked = core::Result<T, v1::AgentError>;

struct ValidatedEntry {
  core::validation::AccountName account;
  core::validation::CronEntryId id;
};

struct ValidatedCreation {
  core::validation::AccountName account;
  core::validation::CronSchedule schedule;
  core::validation::CronCommand command;
  std::optional<std::uint32_t> max_entries;  // passed through unchecked
};

struct ValidatedUpdate {
  core::validation::AccountName account;
  core::validation::CronEntryId id;
  core::validation::CronSchedule schedule;
  core::validation::CronCommand command;
};

struct ValidatedEnvironment {
  core::validation::AccountName account;
  std::vector<ops::cron::CronEnvironment> variables;  // request order, duplicates kept
};

// The account, then the entry id.
Checked<ValidatedEntry> validated_entry(std::string_view account, std::string_view entry_id);

// Present ("a cron entry needs a schedule"), then its five fields.
Checked<core::validation::CronSchedule> validated_schedule(bool present,
                                                           const v1::CronSchedule& schedule);

// The account, the schedule, the command.
Checked<ValidatedCreation> validated_creation(const v1::CreateCronEntryRequest& request);

// The account and entry id, the schedule, the command. `enabled` is not read.
Checked<ValidatedUpdate> validated_update(const v1::UpdateCronEntryRequest& request);

// The account, then each variable's name and value in request order.
Checked<ValidatedEnvironment> validated_environment(const v1::SetCronEnvironmentRequest& request);

}  // namespace qorin::agent::services::cron_validation

// The cron operations' results in the shape of the replies' Ok messages.
#pragma once

#include <vector>

#include "agent/v1/cron.pb.h"
#include "ops/cron/model/cron_entry.hpp"
#include "ops/cron/model/cron_entry_output.hpp"
#include "ops/cron/model/cron_environment.hpp"

namespace qorin::agent::services::cron_replies {

// The id, the five schedule texts (always set), the command (empty when its
// file is missing), enabled, and the line's own suspended flag.
v1::CronEntry listed_entry(const ops::cron::CronEntry& entry);

v1::ListCronEntriesOk entries_ok(const std::vector<ops::cron::CronEntry>& entries);

// The output when there is one; with a run record, its exit status when it
// has one and its finish time in whole seconds when not before the epoch.
v1::GetCronEntryOutputOk entry_output(const ops::cron::CronEntryOutput& output);

v1::GetCronEnvironmentOk environment_ok(const std::vector<ops::cron::CronEnvironment>& variables);

}  // namespace qorin::agent::services::cron_replies

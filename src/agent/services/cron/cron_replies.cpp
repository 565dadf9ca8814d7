/*
 * Copies cron results field by field into reply messages, keeping the order of the lists it is
 * given. Absent optional values either become an empty text or leave their field unset.
 */
#include "agent/services/cron/cron_replies.hpp"

namespace qorin::agent::services::cron_replies {

v1::CronEntry listed_entry(const ops::cron::CronEntry& entry) {
  v1::CronEntry out;
  out.set_entry_id(entry.id.str());
  auto* schedule = out.mutable_schedule();
  schedule->set_minute(entry.schedule.minute());
  schedule->set_hour(entry.schedule.hour());
  schedule->set_day_of_month(entry.schedule.day_of_month());
  schedule->set_month(entry.schedule.month());
  schedule->set_day_of_week(entry.schedule.day_of_week());
  // A missing command and an empty one look the same to the client.
  out.set_command(entry.command.value_or(""));
  out.set_enabled(entry.enabled);
  out.set_suspended(entry.suspended);
  return out;
}

v1::ListCronEntriesOk entries_ok(const std::vector<ops::cron::CronEntry>& entries) {
  v1::ListCronEntriesOk ok;
  for (const auto& entry : entries) *ok.add_entries() = listed_entry(entry);
  return ok;
}

v1::GetCronEntryOutputOk entry_output(const ops::cron::CronEntryOutput& output) {
  v1::GetCronEntryOutputOk ok;
  if (output.output) ok.set_output(*output.output);
  if (output.last_run) {
    // The exit status and the finish time are independent: a run record without a status can still
    // report when it finished.
    if (output.last_run->exit_status) ok.set_exit_status(*output.last_run->exit_status);
    const auto seconds = output.last_run->finished_at.time_since_epoch().count();
    // Zero, the epoch itself, is sent; -1 leaves the field unset.
    if (seconds >= 0) ok.set_finished_at_unix(seconds);
  }
  return ok;
}

v1::GetCronEnvironmentOk environment_ok(const std::vector<ops::cron::CronEnvironment>& variables) {
  v1::GetCronEnvironmentOk ok;
  for (const auto& variable : variables) {
    auto* out = ok.add_variables();
    out->set_name(variable.name.str());
    out->set_value(variable.value.str());
  }
  return ok;
}

}  // namespace qorin::agent::services::cron_replies

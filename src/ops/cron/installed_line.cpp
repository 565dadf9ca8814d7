#include "ops/cron/installed_line.hpp"

#include "core/paths.hpp"
#include "ops/cron/model/crontab_document.hpp"

namespace qorin::ops::cron {

std::string installed_line(const core::validation::AccountName& account, const CronEntry& entry,
                           std::string_view shell) {
  using core::agent_paths::AgentPaths;
  std::string line;
  if (entry.suspended) line += kSuspendedPrefix;
  if (!entry.enabled) line += kDisabledPrefix;
  line += entry.schedule.to_string();
  line += ' ';
  line += shell;
  line += ' ';
  line += AgentPaths::cron_cmd_path(account, entry.id).native();
  line += " > ";
  line += AgentPaths::cron_log_path(account, entry.id).native();
  line += " 2>&1; echo $? > ";
  line += AgentPaths::cron_exit_path(account, entry.id).native();
  return line;
}

}  // namespace qorin::ops::cron

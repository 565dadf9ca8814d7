#include "ops/cron/installed_line.hpp"

#include "core/paths.hpp"
#include "ops/cron/model/crontab_document.hpp"

namespace qorin::ops::cron {

std::string installed_line(const core::validation::AccountName& account, const CronEntry& entry,
                           std::string_view shell) {
  // The three files' paths as the path helpers join them, from one lookup of
  // the directory: a table renders every entry's line.
  std::string stem = core::agent_paths::AgentPaths::account_cron_dir(account).native();
  stem.append("/").append(entry.id.as_str());
  std::string line;
  if (entry.suspended) line += kSuspendedPrefix;
  if (!entry.enabled) line += kDisabledPrefix;
  line += entry.schedule.to_string();
  line += ' ';
  line += shell;
  line.append(" ").append(stem).append(".cmd > ").append(stem).append(".log 2>&1; echo $? > ");
  line.append(stem).append(".exit");
  return line;
}

}  // namespace qorin::ops::cron

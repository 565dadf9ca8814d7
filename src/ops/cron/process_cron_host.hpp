// The cron host over the real system: the crontab through CrontabSpool, ids
// from the kernel's random device, reads of entry files as root through
// EntryFiles, and writes and removals of entry files in a child forked as
// the account (fork_as_account), which walks the home one directory at a
// time without following links.
#pragma once

#include "distro/distro.hpp"
#include "ops/cron/cron_host.hpp"

namespace qorin::ops::cron {

class ProcessCronHost final : public CronHost {
 public:
  // `adapter` lives as long as the process; a temporary is refused.
  explicit ProcessCronHost(const distro::DistroAdapter& adapter) : adapter_(&adapter) {}
  explicit ProcessCronHost(const distro::DistroAdapter&& adapter) = delete;

  CronResult<std::optional<std::string>> read_crontab(
      const CronAccount& account) const override;
  CronResult<std::optional<std::string>> read_crontab(
      const CronAccount& account, const std::function<void()>& meanwhile) const override;
  CronResult<void> install_crontab(const CronAccount& account,
                                   std::string_view text) const override;
  CronResult<core::validation::CronEntryId> new_entry_id() const override;
  // The child makes ".qorin" (0755) and "cron" when missing, sets "cron" to
  // 0700, writes the text to a new temporary entry there, sets it to 0600,
  // syncs it and renames it over "<id>.cmd".
  CronResult<void> write_command_file(const CronAccount& account,
                                      const core::validation::CronEntryId& id,
                                      std::string_view command) const override;
  // As write_command_file, for each command, in one child walking from `tree`.
  CronResult<void> write_command_files_into(
      const CronAccount& account, const std::string& tree,
      const std::vector<std::pair<core::validation::CronEntryId, std::string>>& commands) const override;
  CronResult<std::optional<std::string>> read_command_file(
      const CronAccount& account,
      const core::validation::CronEntryId& id) const override;
  CronResult<std::vector<std::optional<std::string>>> read_command_files(
      const CronAccount& account,
      const std::vector<core::validation::CronEntryId>& ids) const override;
  CronResult<std::optional<CommandFiles>> read_all_command_files(
      const CronAccount& account) const override;
  // A missing home, ".qorin" or "cron" leaves nothing to remove (success).
  CronResult<void> remove_entry_files(const CronAccount& account,
                                      const core::validation::CronEntryId& id) const override;
  CronResult<std::optional<CronRunRecord>> read_run_record(
      const CronAccount& account,
      const core::validation::CronEntryId& id) const override;
  CronResult<std::optional<std::string>> read_output_tail(
      const CronAccount& account, const core::validation::CronEntryId& id,
      std::size_t limit) const override;

 private:
  const distro::DistroAdapter* adapter_;
};

}  // namespace qorin::ops::cron

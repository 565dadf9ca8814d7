// The real host of the site operations: the vhost directory, the site-log
// tree, directories made as the account, and nginx and the service manager
// run as children under the time limit of programs run under a lock.
#pragma once

#include <chrono>

#include "core/process/spawn.hpp"
#include "ops/sites/model/site_paths.hpp"
#include "ops/sites/reload_wait.hpp"
#include "ops/sites/site_host.hpp"
#include "ops/sites/site_maintenance_host.hpp"

namespace qorin::ops::sites {

// The title nginx gives a worker that accepts connections; one shutting
// down, or just forked, bears another.
inline constexpr const char* kNginxWorkerTitle = "nginx: worker process";

// Far above any vhost the agent renders.
inline constexpr std::size_t kMaxVhostBytes = 1u << 20;

class ProcessSiteHost final : public SiteHost, public SiteMaintenanceHost {
 public:
  explicit ProcessSiteHost(
      std::chrono::milliseconds program_limit = core::process::PROGRAM_TIME_LIMIT)
      : program_limit_(program_limit) {}

  core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> run(
      const std::string& program, const std::vector<std::string>& args) override;
  // nginx's master is watched through /proc (reload_wait.hpp): a change
  // waits for a master that is loading, and a reload answers once the new
  // generation of workers serves, within the program time limit.
  core::Result<void, safe_write::SafeWriteError> settle(const Command& reload) override;
  core::Result<void, safe_write::SafeWriteError> reload(const Command& reload) override;
  SitesResult<std::optional<std::string>> read_config(const std::string& path) override;
  SitesResult<std::vector<std::filesystem::path>> list_config_paths() override;
  SitesResult<void> create_site_log_directory(
      const core::validation::AccountName& account) override;
  SitesResult<std::optional<std::filesystem::path>> set_aside_site_logs(
      const core::validation::AccountName& account) override;
  SitesResult<void> create_directories_as_account(
      const core::validation::AccountName& account,
      const std::vector<std::string>& paths) override;
  SitesResult<void> write_config(const std::string& path, const std::string& text,
                                 const Command& validate, const Command& reload) override;
  SitesResult<void> write_configs(const std::vector<safe_write::ConfigFile>& files,
                                  const Command& validate, const Command& reload) override;
  SitesResult<void> remove_config(const std::string& path, const Command& validate,
                                  const Command& reload) override;
  SitesResult<std::filesystem::path> resolve_in_account_home(
      const core::validation::AccountName& account,
      const std::filesystem::path& relative) override;
  SitesResult<void> validate_and_reload(const Command& validate, const Command& reload) override;
  SitesResult<TailEnd> tail_log(const LogTailRequest& request, LogSink& sink) override;

  // The directory list_config_paths reads; tests point it elsewhere.
  std::filesystem::path vhost_directory{kVhostDirectory};
  // The root below which create_site_log_directory makes the account's.
  std::filesystem::path site_log_root = "/var/log/qorin/sites";

 private:
  ReloadBounds reload_bounds() const;

  std::chrono::milliseconds program_limit_;
  ProcMasterProbe master_probe_{kNginxWorkerTitle};
};

}  // namespace qorin::ops::sites

#pragma once

#include <chrono>
#include <cstddef>

#include "core/process/spawn.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor {

// The real host. Immutable: one instance is built at start-up and shared by
// every request. A program it runs for a reading (the service manager's
// status query, the quota report) has a time limit, so a hung service
// manager cannot hold a request, and the daemon's stop that waits for it,
// for ever; at the limit it is killed with its process group and the
// reading fails like a program that could not be started. Every read takes the whole file as UTF-8 text; other bytes
// fail like an unreadable file, except in the password database and the mount
// table, whose stray bytes become U+FFFD. Only regular files are read, so a
// FIFO or a device put where a configuration file belongs cannot stall a
// request, and none beyond kMaxFileBytes, so a link to a huge file cannot
// exhaust the daemon's memory.
// Far above any password database, mount table or kernel file of a real host.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

class ProcessMonitorHost final : public MonitorHost {
 public:
  // Tests pass a shorter limit.
  explicit ProcessMonitorHost(
      std::chrono::milliseconds program_limit = core::process::PROGRAM_TIME_LIMIT)
      : program_limit_(program_limit) {}

  MonitorResult<std::string> read_cpu_times() const override;
  void pause_between_cpu_samples() const override;
  MonitorResult<std::string> read_memory() const override;
  MonitorResult<std::string> read_load_average() const override;
  MonitorResult<std::string> read_network_counters() const override;
  MonitorResult<FilesystemUsage> filesystem_usage(const std::string& path) const override;
  MonitorResult<core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args) const override;
  MonitorResult<std::string> read_password_database(const std::string& path) const override;
  std::string read_login_defs() const override;
  MonitorResult<std::string> read_sshd_config(const std::string& path) const override;
  MonitorResult<std::string> read_mounts() const override;
  std::uint64_t directory_size(const std::string& path) const override;
  MonitorResult<std::optional<std::string>> read_machine_id(const std::string& path) const override;
  MonitorResult<std::string> read_ipv4_routes() const override;

 private:
  std::chrono::milliseconds program_limit_;
};

// Used and total bytes from the file-system statistics: the fragment size (the
// block size when it is 0) times total blocks, and times total blocks less
// the blocks available to unprivileged users; each product saturates.
FilesystemUsage filesystem_usage_from_counts(std::uint64_t total_blocks,
                                             std::uint64_t available_blocks,
                                             std::uint64_t fragment_size,
                                             std::uint64_t block_size);

}  // namespace qorin::ops::monitor

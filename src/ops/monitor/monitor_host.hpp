// Everything the monitor reads of the host goes through this interface, so
// that each reading can be tested on captured texts with a fake host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/command_outcome.hpp"
#include "core/result.hpp"
#include "ops/monitor/monitor_error.hpp"

namespace qorin::ops::monitor {

template <class T>
using MonitorResult = core::Result<T, MonitorError>;

struct FilesystemUsage {
  std::uint64_t used_bytes = 0;   // blocks not available to unprivileged users count as used
  std::uint64_t total_bytes = 0;

  bool operator==(const FilesystemUsage&) const = default;
};

class MonitorHost {
 public:
  virtual ~MonitorHost() = default;

  // "/proc/stat"; KernelStatistics when unreadable.
  virtual MonitorResult<std::string> read_cpu_times() const = 0;
  // The window between the two CPU samples (250 ms on a real host).
  virtual void pause_between_cpu_samples() const = 0;
  // "/proc/meminfo"; KernelStatistics when unreadable.
  virtual MonitorResult<std::string> read_memory() const = 0;
  // "/proc/loadavg"; KernelStatistics when unreadable.
  virtual MonitorResult<std::string> read_load_average() const = 0;
  // "/proc/net/dev"; KernelStatistics when unreadable.
  virtual MonitorResult<std::string> read_network_counters() const = 0;
  // RootFilesystem when the statistics cannot be had.
  virtual MonitorResult<FilesystemUsage> filesystem_usage(const std::string& path) const = 0;
  // Runs a program with the fixed child environment; a program that cannot be
  // started, or is still running at the host's time limit, is ServiceManager
  // with status -1.
  virtual MonitorResult<core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args) const = 0;
  // PasswordDatabase when unreadable.
  virtual MonitorResult<std::string> read_password_database(const std::string& path) const = 0;
  // "/etc/login.defs"; empty when unreadable (the id range's defaults apply).
  virtual std::string read_login_defs() const = 0;
  // SshdConfig when unreadable.
  virtual MonitorResult<std::string> read_sshd_config(const std::string& path) const = 0;
  // "/proc/mounts"; Mounts when unreadable.
  virtual MonitorResult<std::string> read_mounts() const = 0;
  // Apparent size of the tree; never fails, never follows links.
  virtual std::uint64_t directory_size(const std::string& path) const = 0;
  // Nothing when the file does not exist; MachineId for any other failure.
  virtual MonitorResult<std::optional<std::string>> read_machine_id(const std::string& path) const = 0;
  // "/proc/net/route"; Ipv4Routes when unreadable.
  virtual MonitorResult<std::string> read_ipv4_routes() const = 0;
};

}  // namespace qorin::ops::monitor

/*
 * Replaces the real monitoring host in tests: a mock whose readers a test scripts and whose calls
 * it can count or order, with a helper that builds the results a scripted run returns.
 */
#pragma once

#include <gmock/gmock.h>

#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor::testing {

// The override on the mocked methods makes a changed signature in MonitorHost a build error, not a
// method the tests silently fail to replace.
class MockMonitorHost : public MonitorHost {
 public:
  MOCK_METHOD(MonitorResult<std::string>, read_cpu_times, (), (const, override));
  MOCK_METHOD(void, pause_between_cpu_samples, (), (const, override));
  MOCK_METHOD(MonitorResult<std::string>, read_memory, (), (const, override));
  MOCK_METHOD(MonitorResult<std::string>, read_load_average, (), (const, override));
  MOCK_METHOD(MonitorResult<std::string>, read_network_counters, (), (const, override));
  MOCK_METHOD(MonitorResult<FilesystemUsage>, filesystem_usage, (const std::string&), (const, override));
  MOCK_METHOD(MonitorResult<core::process::CommandOutcome>, run,
              (const std::string&, const std::vector<std::string>&), (const, override));
  MOCK_METHOD(MonitorResult<std::string>, read_password_database, (const std::string&), (const, override));
  MOCK_METHOD(std::string, read_login_defs, (), (const, override));
  MOCK_METHOD(MonitorResult<std::string>, read_sshd_config, (const std::string&), (const, override));
  MOCK_METHOD(MonitorResult<std::string>, read_mounts, (), (const, override));
  MOCK_METHOD(std::uint64_t, directory_size, (const std::string&), (const, override));
  // Two layers: an error means the read failed, an empty optional that there is no machine-id.
  MOCK_METHOD(MonitorResult<std::optional<std::string>>, read_machine_id, (const std::string&),
              (const, override));
  MOCK_METHOD(MonitorResult<std::string>, read_ipv4_routes, (), (const, override));
};

// A status of 0 is assumed, so only tests of failing commands need to pass one.
inline core::process::CommandOutcome outcome(std::string out, int status = 0) {
  core::process::CommandOutcome o;
  o.stdout = std::move(out);
  o.exit_status = status;
  return o;
}

}  // namespace qorin::ops::monitor::testing

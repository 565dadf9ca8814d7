/*
 * Copies the monitor's readings into the Ok messages of the replies. Enum values and list
 * positions become wire numbers here, so the values of ServiceState and the order of the managed
 * units are part of what the panel sees. Nothing is measured or refused at this point.
 */
#include "agent/services/monitor/monitor_replies.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qorin::agent::services::monitor_replies {

namespace ops = qorin::ops::monitor;

// The values go over as they were read, used and total side by side; no share or rate is worked
// out here.
v1::HostMetrics host_metrics_ok(const ops::HostMetrics& m) {
  v1::HostMetrics out;
  out.set_cpu_percent(m.cpu_percent);
  out.set_memory_used_bytes(m.memory_used_bytes);
  out.set_memory_total_bytes(m.memory_total_bytes);
  out.set_disk_used_bytes(m.disk_used_bytes);
  out.set_disk_total_bytes(m.disk_total_bytes);
  out.set_network_received_bytes(m.network_received_bytes);
  out.set_network_transmitted_bytes(m.network_transmitted_bytes);
  out.set_load_average_1m(m.load_average_1m);
  out.set_load_average_5m(m.load_average_5m);
  out.set_load_average_15m(m.load_average_15m);
  return out;
}

namespace {

// The role numbers of the managed services on the wire, by list position;
// 2 and 4 are not used.
constexpr std::array<std::int32_t, 4> kRoles = {1, 3, 5, 6};

// Shifts by one, so the enumerator with value 0 is sent as 1 and stays distinct from protobuf's
// default of 0 for an unset number. Reordering ServiceState would change the numbers sent.
std::int32_t state_number(ops::ServiceState state) { return static_cast<std::int32_t>(state) + 1; }

v1::FingerprintInput fingerprint_input(const std::optional<std::string>& value) {
  v1::FingerprintInput out;
  // Tells a missing value from an empty one: both leave value as an empty string, but only the
  // empty one has present set to true.
  out.set_present(value.has_value());
  if (value) out.set_value(*value);
  return out;
}

}  // namespace

v1::GetServiceStatusesOk service_statuses_ok(const std::vector<ops::ServiceStatus>& statuses) {
  v1::GetServiceStatusesOk out;
  // The operation always gives exactly the adapter's four units; anything
  // beyond has no role to be reported under.
  for (std::size_t i = 0; i < statuses.size() && i < kRoles.size(); ++i) {
    auto* s = out.add_statuses();
    // The position alone decides the role: the third entry, i = 2, is sent as role 5. A shorter
    // list gives fewer records.
    s->set_role(kRoles[i]);
    s->set_running(statuses[i].state == ops::ServiceState::Running);
    s->set_state(state_number(statuses[i].state));
    s->set_detail(statuses[i].detail);
  }
  return out;
}

v1::GetAccountsDiskUsageOk accounts_disk_usage_ok(const std::vector<ops::AccountDiskUsage>& usage) {
  v1::GetAccountsDiskUsageOk out;
  for (const auto& u : usage) {
    auto* a = out.add_accounts();
    a->set_account(u.account.str());
    a->set_bytes(u.bytes);
  }
  return out;
}

v1::GetSftpJailStatusOk sftp_jail_status_ok(const ops::SftpJailStatus& status) {
  v1::GetSftpJailStatusOk out;
  // Any state other than Ready is sent as 2, and only then are the missing items listed.
  const bool ready = status.state() == ops::SftpJailStatus::State::Ready;
  out.set_state(ready ? 1 : 2);
  if (!ready) {
    for (const auto& m : status.missing()) out.add_missing(m);
  }
  return out;
}

// In this namespace ops is an alias for the monitor's namespace, so the accounts type has to be
// named from qorin down.
v1::GetQuotaEnforceabilityOk quota_enforceability_ok(const ops::QuotaEnforceabilityStatus& status) {
  using qorin::ops::accounts::QuotaEnforceability;
  v1::GetQuotaEnforceabilityOk out;
  // State 2 covers both ways of not being enabled, and the reason tells them apart. A value
  // outside the three cases would leave both fields at 0, a pair that no case sends.
  switch (status.enforceability) {
    case QuotaEnforceability::Enabled:
      out.set_state(1);
      out.set_reason(0);
      break;
    case QuotaEnforceability::NotConfigured:
      out.set_state(2);
      out.set_reason(1);
      break;
    case QuotaEnforceability::MountOptionOnly:
      out.set_state(2);
      out.set_reason(2);
      break;
  }
  return out;
}

v1::GetServerFingerprintInputsOk server_fingerprint_inputs_ok(
    const ops::ServerFingerprintInputs& in) {
  v1::GetServerFingerprintInputsOk out;
  *out.mutable_machine_id() = fingerprint_input(in.machine_id.value);
  *out.mutable_primary_interface() = fingerprint_input(in.primary_interface.value);
  return out;
}

}  // namespace qorin::agent::services::monitor_replies

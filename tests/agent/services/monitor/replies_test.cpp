// The monitor's readings as the panel receives them: role and state numbers,
// quota and jail codes, fingerprint presence, and the error of each failure.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rpc/wire.hpp"
#include "agent/rpc/wire_testing.hpp"
#include "agent/services/monitor/monitor_replies.hpp"
#include "agent/services/monitor/monitor_status.hpp"

namespace qorin::agent::services {
namespace {

namespace mon = qorin::ops::monitor;
using mon::MonitorError;
using MonitorKind = MonitorError::Kind;

using rpc::testing::H;

struct MonitorErrorCase {
  MonitorError error;
  std::string message;
};

// The kinds differ in text but share code 5, so a receiver can tell them apart only by the
// message. For the service manager the status is part of that text, and a negative one is printed
// with its sign.
TEST(MonitorStatus, EveryFailureIsAHostFailureCarryingItsOwnText) {
  const std::vector<MonitorErrorCase> cases = {
      {MonitorKind::KernelStatistics, "the host's kernel statistics could not be read"},
      {MonitorKind::RootFilesystem, "the root filesystem could not be measured"},
      {MonitorError::service_manager(4),
       "the service manager could not be asked about a unit (status 4)"},
      {MonitorError::service_manager(-1),
       "the service manager could not be asked about a unit (status -1)"},
      {MonitorKind::PasswordDatabase, "the password database could not be read"},
      {MonitorKind::SshdConfig, "the sshd configuration could not be read"},
      {MonitorKind::Mounts, "the mounted filesystems could not be read"},
      {MonitorKind::MachineId, "the host's machine-id could not be read"},
      {MonitorKind::Ipv4Routes, "the host's IPv4 routing table could not be read"},
  };
  for (const auto& c : cases) {
    v1::AgentError e = monitor_status::to_agent_error(c.error);
    EXPECT_EQ(e.code(), 5) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.detail(), "");
  }
}

// Builds one input status; the strings are moved because the caller passes temporaries.
mon::ServiceStatus status(std::string unit, mon::ServiceState state, std::string detail) {
  return {std::move(unit), state, std::move(detail)};
}

// The role comes from the place in the list, not from the unit's name, and the four places map to
// 1, 3, 5 and 6 rather than to consecutive numbers. Reordering the input would therefore send
// wrong roles without any error.
TEST(MonitorReplies, ServiceStatusesCarryRoleByPositionAndStatePlusOne) {
  using S = mon::ServiceState;
  auto ok = monitor_replies::service_statuses_ok({
      status("nginx", S::Running, "active (running)"),
      status("mariadb", S::Indeterminate, "the unit is not installed on this host"),
      status("cron", S::Stopped, "failed (failed)"),
      status("ssh", S::Indeterminate, "not yet started; ssh.socket is listening for it"),
  });
  ASSERT_EQ(ok.statuses_size(), 4);
  struct Want {
    int role;
    bool running;
    int state;
    std::string detail;
  };
  // States are sent one higher than their enum value, which leaves 0 free for "unset" on the wire:
  // Running is 1, Stopped 2 and Indeterminate 3. The running flag is true for the first alone, so
  // an indeterminate unit does not count as running.
  const std::vector<Want> want = {
      {1, true, 1, "active (running)"},
      {3, false, 3, "the unit is not installed on this host"},
      {5, false, 2, "failed (failed)"},
      {6, false, 3, "not yet started; ssh.socket is listening for it"},
  };
  for (int i = 0; i < 4; ++i) {
    const auto& s = ok.statuses(i);
    EXPECT_EQ(s.role(), want[i].role) << i;
    EXPECT_EQ(s.running(), want[i].running) << i;
    EXPECT_EQ(s.state(), want[i].state) << i;
    EXPECT_EQ(s.detail(), want[i].detail) << i;
  }
  // The unit's name is not sent, and the record never carries field 3.
  const std::string bytes = rpc::encode_message(ok);
  EXPECT_EQ(bytes.find("nginx"), std::string::npos);
  // A stopped record: role 5, state 2, detail; nothing between role and state.
  auto one = monitor_replies::service_statuses_ok({status("x", S::Stopped, "")});
  // The record stands first in its list, so it gets role 1 whatever its unit is called: 08 01 is
  // field 1, and 20 02 is field 4 with state 2. A false running flag and an empty detail are
  // defaults and take no bytes, which makes the length 4.
  EXPECT_EQ(H(rpc::encode_message(one)), "0A 04 08 01 20 02");
}

// Nearly each metric has a value of its own, so two swapped fields would show up as a mismatch.
TEST(MonitorReplies, HostMetricsKeepsEveryValueInItsField) {
  mon::HostMetrics m;
  m.cpu_percent = 12.5;
  m.memory_used_bytes = 1;
  m.memory_total_bytes = 2;
  m.disk_used_bytes = 3;
  m.disk_total_bytes = 4;
  // The largest unsigned 64-bit value; a trip through a signed integer or a double would not keep
  // it.
  m.network_received_bytes = 18446744073709551615ull;
  m.network_transmitted_bytes = 6;
  m.load_average_1m = 0.25;
  m.load_average_5m = 0.5;
  m.load_average_15m = 0.75;
  auto w = monitor_replies::host_metrics_ok(m);
  // Exact comparison of doubles works here because 12.5, 0.25, 0.5 and 0.75 have exact binary
  // forms.
  EXPECT_EQ(w.cpu_percent(), 12.5);
  EXPECT_EQ(w.memory_used_bytes(), 1u);
  EXPECT_EQ(w.memory_total_bytes(), 2u);
  EXPECT_EQ(w.disk_used_bytes(), 3u);
  EXPECT_EQ(w.disk_total_bytes(), 4u);
  EXPECT_EQ(w.network_received_bytes(), 18446744073709551615ull);
  EXPECT_EQ(w.network_transmitted_bytes(), 6u);
  EXPECT_EQ(w.load_average_1m(), 0.25);
  EXPECT_EQ(w.load_average_5m(), 0.5);
  EXPECT_EQ(w.load_average_15m(), 0.75);
}

// An account using 0 bytes keeps its entry, and just the number is left off the wire. Alpha's
// record is 2 + 5 bytes of name plus 2 of size, so length 9; beta's is 2 + 4, so length 6.
TEST(MonitorReplies, AccountsDiskUsageKeepsOrderAndNeverSendsFieldThree) {
  auto a = core::validation::AccountName::parse("alpha");
  auto b = core::validation::AccountName::parse("beta");
  // The parse results are dereferenced below, so the test has to stop here if either name was
  // refused.
  ASSERT_TRUE(a && b);
  auto ok = monitor_replies::accounts_disk_usage_ok({{*a, 5}, {*b, 0}});
  ASSERT_EQ(ok.accounts_size(), 2);
  EXPECT_EQ(ok.accounts(0).account(), "alpha");
  EXPECT_EQ(ok.accounts(0).bytes(), 5u);
  EXPECT_EQ(ok.accounts(1).account(), "beta");
  // alpha: 0A 05 "alpha" 10 05; beta with 0 bytes: name only.
  EXPECT_EQ(H(rpc::encode_message(ok)),
            "0A 09 0A 05 61 6C 70 68 61 10 05 0A 06 0A 04 62 65 74 61");
  // An empty list encodes to no bytes at all, which a reader decodes as an ok message without
  // accounts.
  EXPECT_EQ(H(rpc::encode_message(monitor_replies::accounts_disk_usage_ok({}))), "");
}

// A ready jail is state 1 with nothing else on the wire. An incomplete one is state 2 and names
// what is missing, in the order it was given.
TEST(MonitorReplies, SftpJailStatus) {
  EXPECT_EQ(
      H(rpc::encode_message(monitor_replies::sftp_jail_status_ok(mon::SftpJailStatus::ready()))),
      "08 01");
  auto incomplete = monitor_replies::sftp_jail_status_ok(
      mon::SftpJailStatus::incomplete({"Match Group qorin-sftp", "x11forwarding no"}));
  EXPECT_EQ(incomplete.state(), 2);
  ASSERT_EQ(incomplete.missing_size(), 2);
  EXPECT_EQ(incomplete.missing(0), "Match Group qorin-sftp");
  EXPECT_EQ(incomplete.missing(1), "x11forwarding no");
}

// Both ways of lacking quotas share state 2, and the reason tells them apart: 1 for not
// configured, 2 for a mount option alone. An enabled quota has reason 0, which stays off the wire.
TEST(MonitorReplies, QuotaStateAndReason) {
  using Q = qorin::ops::accounts::QuotaEnforceability;
  struct Case {
    Q q;
    int state;
    int reason;
  };
  for (const auto& c :
       {Case{Q::Enabled, 1, 0}, Case{Q::NotConfigured, 2, 1}, Case{Q::MountOptionOnly, 2, 2}}) {
    auto ok = monitor_replies::quota_enforceability_ok({c.q});
    EXPECT_EQ(ok.state(), c.state) << static_cast<int>(c.q);
    EXPECT_EQ(ok.reason(), c.reason) << static_cast<int>(c.q);
  }
}

TEST(MonitorReplies, FingerprintInputsAreAlwaysBothPresentOnTheWire) {
  mon::ServerFingerprintInputs none;
  auto absent = monitor_replies::server_fingerprint_inputs_ok(none);
  // Each tag is followed by length 0: the two records are sent although they are empty, so a
  // reader finds a record without a value instead of a missing record.
  EXPECT_EQ(H(rpc::encode_message(absent)), "0A 00 12 00");

  mon::ServerFingerprintInputs some;
  some.machine_id.value = "abc";
  some.primary_interface.value = "eth0";
  auto present = monitor_replies::server_fingerprint_inputs_ok(some);
  EXPECT_TRUE(present.machine_id().present());
  EXPECT_EQ(present.machine_id().value(), "abc");
  EXPECT_TRUE(present.primary_interface().present());
  EXPECT_EQ(present.primary_interface().value(), "eth0");

  // A present but empty value (the operation never gives one) still says present.
  mon::ServerFingerprintInputs empty;
  // Presence follows whether the optional holds something, not whether its text is empty, so an
  // empty string still counts as present.
  empty.primary_interface.value = "";
  EXPECT_TRUE(monitor_replies::server_fingerprint_inputs_ok(empty).primary_interface().present());
}

// The Ok messages byte for byte, hand-encoded from the message tables: tags
// in order, defaults left out, the plus-one numbers, both fingerprint records.
TEST(MonitorReplies, OkMessagesOnTheWire) {
  using rpc::encode_message;
  // Gives the hex bytes of a string in the format of the expected texts, so that the readable part
  // of a record can be spliced in between its tags and lengths.
  const auto text = [](std::string_view t) { return H(t); };

  mon::HostMetrics m;
  m.cpu_percent = 12.5;  // 0x4029000000000000
  m.memory_used_bytes = 1;
  m.memory_total_bytes = 2;
  m.disk_used_bytes = 3;
  m.disk_total_bytes = 4;
  m.network_received_bytes = 18446744073709551615ull;
  m.network_transmitted_bytes = 6;
  m.load_average_1m = 0.25;   // 0x3FD0000000000000
  m.load_average_5m = 0.5;    // 0x3FE0000000000000
  // An encoder that compared bits instead of values would send this one, because negative zero has
  // its sign bit set.
  m.load_average_15m = -0.0;  // equal to 0: left out
  // Tag 09 is field 1 as a 64-bit value, sent low byte first, so 0x4029... ends in 29 40. Tag 30
  // is field 6, whose largest value needs ten varint bytes. Tags 41 and 49 are fields 8 and 9; tag
  // 51 for field 10 does not follow.
  EXPECT_EQ(H(encode_message(monitor_replies::host_metrics_ok(m))),
            "09 00 00 00 00 00 00 29 40 10 01 18 02 20 03 28 04 "
            "30 FF FF FF FF FF FF FF FF FF 01 38 06 "
            "41 00 00 00 00 00 00 D0 3F 49 00 00 00 00 00 00 E0 3F");
  mon::HostMetrics nan;
  // NaN is unequal to everything, 0 included, so it is not taken for a default and its eight bytes
  // are sent.
  nan.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(H(encode_message(monitor_replies::host_metrics_ok(nan))),
            "09 00 00 00 00 00 00 F8 7F");
  // With each metric at its default nothing is written, so an idle reading and an empty message
  // look the same on the wire.
  EXPECT_EQ(H(encode_message(monitor_replies::host_metrics_ok({}))), "");

  using S = mon::ServiceState;
  auto statuses = monitor_replies::service_statuses_ok({
      status("nginx", S::Running, "active (running)"),
      status("mariadb", S::Stopped, "failed (failed)"),
      status("cron", S::Indeterminate, "activating (start)"),
      status("ssh", S::Stopped, "inactive ()"),
  });
  // The record lengths can be checked by hand. Nginx has three two-byte number fields, two bytes
  // of detail header and 16 of text: 24, or 0x18. Mariadb lacks the running field because it is
  // false, so it has 2 + 2 + 2 + 15 = 21, or 0x15.
  EXPECT_EQ(H(encode_message(statuses)),
            "0A 18 08 01 10 01 20 01 2A 10 " + text("active (running)") +
                " 0A 15 08 03 20 02 2A 0F " + text("failed (failed)") +
                " 0A 18 08 05 20 03 2A 12 " + text("activating (start)") +
                " 0A 11 08 06 20 02 2A 0B " + text("inactive ()"));

  auto jail = monitor_replies::sftp_jail_status_ok(mon::SftpJailStatus::incomplete(
      {"Match Group qorin-sftp", "chrootdirectory %h"}));
  // Tag 12 starts each missing line. The first line has 22 characters, 0x16. The second has 18,
  // which is 0x12, so there the tag and the length happen to be the same byte.
  EXPECT_EQ(H(encode_message(jail)), "08 02 12 16 " + text("Match Group qorin-sftp") +
                                         " 12 12 " + text("chrootdirectory %h"));

  using Q = qorin::ops::accounts::QuotaEnforceability;
  EXPECT_EQ(H(encode_message(monitor_replies::quota_enforceability_ok({Q::Enabled}))), "08 01");
  EXPECT_EQ(H(encode_message(monitor_replies::quota_enforceability_ok({Q::NotConfigured}))),
            "08 02 10 01");
  EXPECT_EQ(H(encode_message(monitor_replies::quota_enforceability_ok({Q::MountOptionOnly}))),
            "08 02 10 02");

  // One input without the other: the machine id fills 2 bytes of presence, 2 of header and 3 of
  // text, so length 7, while the interface is still sent as an empty record.
  mon::ServerFingerprintInputs half;
  half.machine_id.value = "abc";
  EXPECT_EQ(H(encode_message(monitor_replies::server_fingerprint_inputs_ok(half))),
            "0A 07 08 01 12 03 61 62 63 12 00");
  // The mirror image, showing that each record depends on its own input: 2 + 2 + 4 bytes for eth0,
  // so length 8.
  mon::ServerFingerprintInputs other;
  other.primary_interface.value = "eth0";
  EXPECT_EQ(H(encode_message(monitor_replies::server_fingerprint_inputs_ok(other))),
            "0A 00 12 08 08 01 12 04 65 74 68 30");
}

}  // namespace
}  // namespace qorin::agent::services

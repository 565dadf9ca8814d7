// The six Monitor methods through the real binary, inside the sandbox: this
// machine's kernel files, the stand-ins of systemctl and quotaon, real users
// with real homes, and /etc files the test puts in place or takes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "agent/v1/monitor.grpc.pb.h"
#include "e2e_services/daemon.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kStandins = "/run/qorin-standins";
const std::string kSshdConfig = "/etc/ssh/sshd_config";
const std::string kMachineId = "/etc/machine-id";

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    for (const char* tool : {"/usr/bin/systemctl", "/usr/sbin/quotaon"}) {
      fs::remove(tool);
      fs::create_symlink("/usr/local/sbin/qorin-recording-standin", tool);
    }
    stub_ = v1::MonitorService::NewStub(daemon_.channel);
  }

  template <class Req, class Resp>
  Resp call(grpc::Status (v1::MonitorService::Stub::*method)(grpc::ClientContext*, const Req&,
                                                             Resp*)) {
    grpc::ClientContext ctx;
    Resp reply;
    grpc::Status status = ((*stub_).*method)(&ctx, Req(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_NE(reply.result_case(), Resp::RESULT_NOT_SET);
    return reply;
  }

  Daemon daemon_;
  std::unique_ptr<v1::MonitorService::Stub> stub_;
};

template <class Resp>
void expect_host_failure(const Resp& reply, const std::string& message) {
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(reply.error().code(), 5);
  EXPECT_EQ(reply.error().message(), message);
  EXPECT_EQ(reply.error().detail(), "");
}

TEST_F(Monitor, HostMetricsOfThisMachine) {
  auto reply = call(&v1::MonitorService::Stub::GetHostMetrics);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  const auto& m = reply.ok();
  EXPECT_GE(m.cpu_percent(), 0.0);
  EXPECT_LE(m.cpu_percent(), 100.0);
  EXPECT_GT(m.memory_total_bytes(), 0u);
  EXPECT_LE(m.memory_used_bytes(), m.memory_total_bytes());
  EXPECT_GT(m.disk_total_bytes(), 0u);
  EXPECT_LE(m.disk_used_bytes(), m.disk_total_bytes());
  EXPECT_GE(m.load_average_1m(), 0.0);
}

TEST_F(Monitor, RequestWithFieldsIsServedLikeAnEmptyOne) {
  // Field 1 (varint 1) and field 2 (a string): no Monitor request defines any.
  auto r = call_unary(daemon_.channel, "/qorin.agent.v1.MonitorService/GetQuotaEnforceability",
                      from_hex("0801120378797a"));
  ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  v1::GetQuotaEnforceabilityResponse reply;
  ASSERT_TRUE(reply.ParseFromString(r.reply()));
  EXPECT_TRUE(reply.has_ok());
}

std::string props(const std::string& load, const std::string& active, const std::string& sub,
                  const std::string& triggered = "") {
  return "LoadState=" + load + "\nActiveState=" + active + "\nSubState=" + sub +
         "\nTriggeredBy=" + triggered + "\n";
}

TEST_F(Monitor, ServiceStatusesAskTheServiceManagerAboutTheFourUnits) {
  write_file(kStandins + "/systemctl.out", props("loaded", "active", "running"));
  auto reply = call(&v1::MonitorService::Stub::GetServiceStatuses);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  ASSERT_EQ(reply.ok().statuses_size(), 4);
  const int roles[] = {1, 3, 5, 6};
  for (int i = 0; i < 4; ++i) {
    const auto& s = reply.ok().statuses(i);
    EXPECT_EQ(s.role(), roles[i]);
    EXPECT_TRUE(s.running());
    EXPECT_EQ(s.state(), 1);
    EXPECT_EQ(s.detail(), "active (running)");
  }
  std::string calls;
  for (const char* unit : {"nginx", "mariadb", "cron", "ssh"}) {
    calls += std::string(
                 "systemctl\tshow\t--property=LoadState\t--property=ActiveState\t"
                 "--property=SubState\t--property=TriggeredBy\t--\t") +
             unit + "\n";
  }
  EXPECT_EQ(read_file(kStandins + "/calls.log"), calls);
}

TEST_F(Monitor, ServiceStatusesOfUnitsNotInstalled) {
  write_file(kStandins + "/systemctl.out", props("not-found", "inactive", "dead"));
  auto reply = call(&v1::MonitorService::Stub::GetServiceStatuses);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  ASSERT_EQ(reply.ok().statuses_size(), 4);
  for (const auto& s : reply.ok().statuses()) {
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.state(), 3);
    EXPECT_EQ(s.detail(), "the unit is not installed on this host");
  }
}

TEST_F(Monitor, ServiceManagerThatFailsFailsTheWholeReading) {
  write_file(kStandins + "/systemctl.rc", "4\n");
  expect_host_failure(call(&v1::MonitorService::Stub::GetServiceStatuses),
                      "the service manager could not be asked about a unit (status 4)");
}

TEST_F(Monitor, HostWithoutAServiceManager) {
  fs::remove("/usr/bin/systemctl");
  expect_host_failure(call(&v1::MonitorService::Stub::GetServiceStatuses),
                      "the service manager could not be asked about a unit (status -1)");
}

TEST_F(Monitor, DiskUsageOfHostingAccounts) {
  // The machine's own password database may already hold accounts under /home.
  auto before = call(&v1::MonitorService::Stub::GetAccountsDiskUsage);
  ASSERT_TRUE(before.has_ok()) << before.DebugString();
  std::map<std::string, std::uint64_t> expected;
  for (const auto& a : before.ok().accounts()) expected[a.account()] = a.bytes();

  ASSERT_EQ(sh("useradd -m zeta && useradd -m alpha && useradd -m -d /srv/elsewhere other && "
               "useradd -M gone"),
            0);
  write_file("/home/alpha/data.bin", std::string(100000, 'x'));
  auto reply = call(&v1::MonitorService::Stub::GetAccountsDiskUsage);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  std::vector<std::string> names;
  std::map<std::string, std::uint64_t> bytes;
  for (const auto& a : reply.ok().accounts()) {
    names.push_back(a.account());
    bytes[a.account()] = a.bytes();
  }
  // Sorted by name; the account living elsewhere is left out; one without a
  // home directory is measured as empty.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  expected["alpha"] = 0;
  expected["zeta"] = 0;
  expected["gone"] = 0;
  ASSERT_EQ(names.size(), expected.size());
  for (const auto& [name, size] : expected) EXPECT_EQ(bytes.count(name), 1u) << name;
  EXPECT_GE(bytes["alpha"], 100000u);
  EXPECT_LT(bytes["zeta"], 100000u);
  EXPECT_EQ(bytes["gone"], 0u);
  ASSERT_EQ(sh("userdel -r zeta; userdel -r alpha; userdel -r other; userdel gone; true"), 0);
}

TEST_F(Monitor, QuotaOfThisKernelAndOfAHostWhereQuotasAreOn) {
  // /home is a tmpfs without quota options and quotaon reports nothing.
  auto none = call(&v1::MonitorService::Stub::GetQuotaEnforceability);
  ASSERT_TRUE(none.has_ok()) << none.DebugString();
  EXPECT_EQ(none.ok().state(), 2);
  EXPECT_EQ(none.ok().reason(), 1);
  EXPECT_EQ(read_file(kStandins + "/calls.log"), "quotaon\t-p\t/home\n");

  // The form Debian's quota tools print when user quotas are on for /home.
  write_file(kStandins + "/quotaon.out",
             "group quota on /home (/dev/sdb1) is off\nuser quota on /home (/dev/sdb1) is on\n");
  auto on = call(&v1::MonitorService::Stub::GetQuotaEnforceability);
  ASSERT_TRUE(on.has_ok());
  EXPECT_EQ(on.ok().state(), 1);
  EXPECT_EQ(on.ok().reason(), 0);
}

TEST_F(Monitor, SftpJailStatusFollowsTheSshdConfiguration) {
  fs::remove(kSshdConfig);
  expect_host_failure(call(&v1::MonitorService::Stub::GetSftpJailStatus),
                      "the sshd configuration could not be read");

  fs::create_directories("/etc/ssh");
  write_file(kSshdConfig, "Port 22\n");
  auto missing = call(&v1::MonitorService::Stub::GetSftpJailStatus);
  ASSERT_TRUE(missing.has_ok());
  EXPECT_EQ(missing.ok().state(), 2);
  ASSERT_EQ(missing.ok().missing_size(), 1);

  write_file(kSshdConfig,
             "Port 22\n"
             "# BEGIN Qorin SFTP \xE2\x80\x94 managed by installer/lib/86-sftp.sh, do not edit "
             "between markers\n"
             "Match Group qorin-sftp\n"
             "    ChrootDirectory %h\n"
             "    ForceCommand internal-sftp\n"
             "    AllowTcpForwarding no\n"
             "    X11Forwarding no\n"
             "# END Qorin SFTP\n");
  auto ready = call(&v1::MonitorService::Stub::GetSftpJailStatus);
  ASSERT_TRUE(ready.has_ok());
  EXPECT_EQ(ready.ok().state(), 1);
  EXPECT_EQ(ready.ok().missing_size(), 0);
  fs::remove(kSshdConfig);
}

TEST_F(Monitor, FingerprintInputsOfThisSandbox) {
  // The sandbox's network namespace has only its loopback: no default route.
  write_file(kMachineId, "  5f1c2e9a0b7d4c3e8f6a1b2c3d4e5f60\n");
  auto with_id = call(&v1::MonitorService::Stub::GetServerFingerprintInputs);
  ASSERT_TRUE(with_id.has_ok()) << with_id.DebugString();
  EXPECT_TRUE(with_id.ok().has_machine_id());
  EXPECT_TRUE(with_id.ok().machine_id().present());
  EXPECT_EQ(with_id.ok().machine_id().value(), "5f1c2e9a0b7d4c3e8f6a1b2c3d4e5f60");
  EXPECT_TRUE(with_id.ok().has_primary_interface());
  EXPECT_FALSE(with_id.ok().primary_interface().present());
  EXPECT_EQ(with_id.ok().primary_interface().value(), "");

  fs::remove(kMachineId);
  auto without = call(&v1::MonitorService::Stub::GetServerFingerprintInputs);
  ASSERT_TRUE(without.has_ok());
  EXPECT_FALSE(without.ok().machine_id().present());
}

}  // namespace
}  // namespace qorin::e2e

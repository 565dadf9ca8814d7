// Each Monitor method runs its reading through the bridge and answers with
// the result or the reading's failure in the reply, against a fake host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "agent/rpc/wire.hpp"
#include "agent/rpc/wire_testing.hpp"
#include "agent/services/monitor/monitor_service.hpp"
#include "distro/distro.hpp"
#include "ops/monitor/fake_host.hpp"

namespace qorin::agent::services {
namespace {

namespace mon = qorin::ops::monitor;
using mon::MonitorError;
using mon::testing::MockMonitorHost;
using mon::testing::outcome;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

class MonitorService : public ::testing::Test {
 protected:
  // Runs one method on a pool of the test's own and waits for its reply.
  template <class Resp>
  Resp call(void (MonitorServiceImpl::*method)(server::CallHandle, MonitorServiceImpl::Done<Resp>,
                                               server::BlockingPool&) const) {
    // The pool must outlive the work it runs, so it belongs to this call and has its own two
    // threads; no work is left over for a later call.
    server::BlockingPool pool(2);
    // The callback fulfils this promise from whichever thread finishes the reading. It holds a
    // reference to it, so the promise has to stay alive until the callback is done.
    std::promise<Resp> reply;
    ((*impl_).*method)(
        nullptr, [&](Resp r) { reply.set_value(std::move(r)); }, pool);
    Resp out = reply.get_future().get();
    // get can return while the worker is still inside set_value. Waiting for the pool here makes
    // sure the callback has finished before the promise it refers to is destroyed.
    pool.shutdown_and_wait();
    return out;
  }

  // NiceMock keeps quiet about calls to methods that have no expectation. Once a test sets an
  // expectation on a method, a call to it with other arguments still fails.
  std::shared_ptr<NiceMock<MockMonitorHost>> host_ = std::make_shared<NiceMock<MockMonitorHost>>();
  std::shared_ptr<const MonitorServiceImpl> impl_ = std::make_shared<const MonitorServiceImpl>(
      host_, distro::adapter_for(distro::DistroFamily::Debian));
};

// Code 5 with an empty detail is what each failed reading here answers, so the tests vary the
// message alone. The has_ok check makes sure that no result travels along with the error.
template <class Resp>
void expect_host_failure(const Resp& reply, const std::string& message) {
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_FALSE(reply.has_ok());
  EXPECT_EQ(reply.error().code(), 5);
  EXPECT_EQ(reply.error().message(), message);
  EXPECT_EQ(reply.error().detail(), "");
}

TEST_F(MonitorService, UnreadableSshdConfigIsAHostFailure) {
  EXPECT_CALL(*host_, read_sshd_config("/etc/ssh/sshd_config"))
      .WillOnce(Return(core::Err{MonitorError(MonitorError::Kind::SshdConfig)}));
  expect_host_failure(call(&MonitorServiceImpl::get_sftp_jail_status),
                      "the sshd configuration could not be read");
}

TEST_F(MonitorService, SshdConfigWithoutTheManagedBlockIsIncomplete) {
  // The text was read without trouble, so this is an ok reply that says "incomplete", unlike the
  // unreadable configuration above, which is an error.
  EXPECT_CALL(*host_, read_sshd_config(_)).WillOnce(Return(std::string("Port 22\n")));
  auto reply = call(&MonitorServiceImpl::get_sftp_jail_status);
  ASSERT_TRUE(reply.has_ok());
  EXPECT_EQ(reply.ok().state(), 2);
  // Without the managed block there is one entry, for the block as a whole, instead of one for
  // each line it would hold.
  ASSERT_EQ(reply.ok().missing_size(), 1);
  EXPECT_EQ(reply.ok().missing(0).rfind("the block between \"# BEGIN Qorin SFTP", 0), 0u);
}

TEST_F(MonitorService, UnreadablePasswordDatabaseFailsDiskUsage) {
  // The expectation covers /etc/passwd alone. A read of /etc/group after the failure would match
  // nothing and fail the test, so the reading has to stop here.
  EXPECT_CALL(*host_, read_password_database("/etc/passwd"))
      .WillOnce(Return(core::Err{MonitorError(MonitorError::Kind::PasswordDatabase)}));
  expect_host_failure(call(&MonitorServiceImpl::get_accounts_disk_usage),
                      "the password database could not be read");
}

TEST_F(MonitorService, DiskUsageListsHostingAccountsByName) {
  // Root appears in both databases but not in the reply. Zeta is listed before alpha here, so the
  // order checked below comes from sorting by name.
  EXPECT_CALL(*host_, read_password_database("/etc/passwd"))
      .WillOnce(Return(std::string("root:x:0:0:root:/root:/bin/bash\n"
                                   "zeta:x:1001:1001::/home/zeta:/bin/sh\n"
                                   "alpha:x:1002:1002::/home/alpha/:/bin/sh\n")));
  EXPECT_CALL(*host_, read_password_database("/etc/group"))
      .WillOnce(Return(std::string("root:x:0:\nzeta:x:1001:\nalpha:x:1002:\n")));
  ON_CALL(*host_, directory_size("/home/zeta")).WillByDefault(Return(7));
  // The trailing slash from the password entry is kept. The size 9 is returned for exactly this
  // path, so a reading that tidied the path first would not get it.
  ON_CALL(*host_, directory_size("/home/alpha/")).WillByDefault(Return(9));
  auto reply = call(&MonitorServiceImpl::get_accounts_disk_usage);
  ASSERT_TRUE(reply.has_ok());
  ASSERT_EQ(reply.ok().accounts_size(), 2);
  EXPECT_EQ(reply.ok().accounts(0).account(), "alpha");
  EXPECT_EQ(reply.ok().accounts(0).bytes(), 9u);
  EXPECT_EQ(reply.ok().accounts(1).account(), "zeta");
  EXPECT_EQ(reply.ok().accounts(1).bytes(), 7u);
}

TEST_F(MonitorService, ServiceManagerFailingForOneUnitSendsNoPartialList) {
  const std::string running =
      "LoadState=loaded\nActiveState=active\nSubState=running\nTriggeredBy=\n";
  // The first unit answers as running and the second query exits with 4. The two WillOnce clauses
  // also limit the calls to two: the reading ends at the failure, and the good first status is
  // dropped instead of being sent as a partial list.
  EXPECT_CALL(*host_, run("/usr/bin/systemctl", _))
      .WillOnce(Return(outcome(running)))
      .WillOnce(Return(outcome("", 4)));
  expect_host_failure(call(&MonitorServiceImpl::get_service_statuses),
                      "the service manager could not be asked about a unit (status 4)");
}

TEST_F(MonitorService, ServiceStatusesOfAHostWithoutServiceManager) {
  // No systemctl at all: the program cannot be started.
  EXPECT_CALL(*host_, run(_, _)).WillOnce(Return(core::Err{MonitorError::service_manager(-1)}));
  expect_host_failure(call(&MonitorServiceImpl::get_service_statuses),
                      "the service manager could not be asked about a unit (status -1)");
}

TEST_F(MonitorService, QuotaOfAHomeWithoutQuotaSupport) {
  // /home has no mount of its own, so the root filesystem decides, and its options name no quota.
  // Together with an empty quotaon answer this gives state 2 with reason 1.
  EXPECT_CALL(*host_, read_mounts())
      .WillOnce(Return(std::string("/dev/sda1 / ext4 rw,relatime 0 0\n")));
  EXPECT_CALL(*host_, run("/usr/sbin/quotaon", std::vector<std::string>{"-p", "/home"}))
      .WillOnce(Return(outcome("", 0)));
  auto reply = call(&MonitorServiceImpl::get_quota_enforceability);
  ASSERT_TRUE(reply.has_ok());
  EXPECT_EQ(reply.ok().state(), 2);
  EXPECT_EQ(reply.ok().reason(), 1);
}

TEST_F(MonitorService, FingerprintInputsFromMachineIdAndRoutes) {
  // The blanks in front and the line break behind are trimmed, so the reply holds "0123abcd"
  // alone.
  EXPECT_CALL(*host_, read_machine_id("/etc/machine-id"))
      .WillOnce(Return(std::optional<std::string>("  0123abcd\n")));
  // Both lines are default routes, with destination and mask zero. The lower metric wins, 50
  // against 100, so wg0 is chosen although it is listed second and has no gateway.
  EXPECT_CALL(*host_, read_ipv4_routes())
      .WillOnce(Return(std::string(
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n")));
  auto reply = call(&MonitorServiceImpl::get_server_fingerprint_inputs);
  ASSERT_TRUE(reply.has_ok());
  EXPECT_TRUE(reply.ok().machine_id().present());
  EXPECT_EQ(reply.ok().machine_id().value(), "0123abcd");
  EXPECT_TRUE(reply.ok().primary_interface().present());
  EXPECT_EQ(reply.ok().primary_interface().value(), "wg0");
}

TEST_F(MonitorService, HostMetricsFromKernelTexts) {
  // The load is worked out from the difference between two samples. The total goes from 200 to 300
  // and the fourth number, idle time, from 100 to 150, so 50 of 100 ticks were busy: 50 percent.
  EXPECT_CALL(*host_, read_cpu_times())
      .WillOnce(Return(std::string("cpu 100 0 0 100 0 0 0 0 0 0\n")))
      .WillOnce(Return(std::string("cpu 150 0 0 150 0 0 0 0 0 0\n")));
  // Expected exactly once: without time between the two samples their counters could be equal,
  // leaving no difference to divide by.
  EXPECT_CALL(*host_, pause_between_cpu_samples());
  // Used memory is the total minus MemAvailable, not minus MemFree: (1000 - 250) * 1024 = 768000
  // bytes, with a total of 1000 * 1024 = 1024000.
  EXPECT_CALL(*host_, read_memory())
      .WillOnce(Return(std::string("MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 250 kB\n")));
  // Loopback traffic is left out, so the sums are 10 and 20 rather than 15 and 25. In each line
  // the first number is the bytes received and the ninth the bytes sent.
  EXPECT_CALL(*host_, read_network_counters())
      .WillOnce(Return(std::string("Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n"
                                   "    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
                                   "  eth0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n")));
  EXPECT_CALL(*host_, read_load_average())
      .WillOnce(Return(std::string("0.50 0.25 0.00 1/100 42\n")));
  // The used bytes come first and the total second; the different values would reveal a swap.
  EXPECT_CALL(*host_, filesystem_usage("/")).WillOnce(Return(mon::FilesystemUsage{3, 4}));
  auto reply = call(&MonitorServiceImpl::get_host_metrics);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  const auto& m = reply.ok();
  EXPECT_EQ(m.cpu_percent(), 50.0);
  EXPECT_EQ(m.memory_total_bytes(), 1024000u);
  EXPECT_EQ(m.memory_used_bytes(), 768000u);
  EXPECT_EQ(m.disk_used_bytes(), 3u);
  EXPECT_EQ(m.disk_total_bytes(), 4u);
  EXPECT_EQ(m.network_received_bytes(), 10u);
  EXPECT_EQ(m.network_transmitted_bytes(), 20u);
  EXPECT_EQ(m.load_average_1m(), 0.5);
  EXPECT_EQ(m.load_average_5m(), 0.25);
  EXPECT_EQ(m.load_average_15m(), 0.0);
}

// The whole reply envelope on the wire: the ok arm at tag 1, the error arm
// at tag 2 holding code 5 and the text, no detail.
TEST_F(MonitorService, RepliesOnTheWire) {
  // Here /home is a mount of its own with usrquota set, but quotaon reports nothing. The option
  // alone does not count as enabled, so the bytes below hold state 2 with reason 2.
  EXPECT_CALL(*host_, read_mounts())
      .WillOnce(Return(std::string("/dev/sdb1 /home ext4 rw,usrquota 0 0\n")));
  EXPECT_CALL(*host_, run(_, _)).WillOnce(Return(outcome("", 0)));
  EXPECT_EQ(rpc::testing::H(rpc::encode_message(
                call(&MonitorServiceImpl::get_quota_enforceability))),
            "0A 04 08 02 10 02");

  EXPECT_CALL(*host_, read_sshd_config(_))
      .WillOnce(Return(core::Err{MonitorError(MonitorError::Kind::SshdConfig)}));
  const std::string text = "the sshd configuration could not be read";
  // The length bytes in the expected text are written by hand, so this guards them: 0x28 is 40
  // characters, and the error record adds 2 bytes of code and 2 of text header, which makes 44, or
  // 0x2C.
  ASSERT_EQ(text.size(), 0x28u);
  EXPECT_EQ(rpc::testing::H(rpc::encode_message(call(&MonitorServiceImpl::get_sftp_jail_status))),
            "12 2C 08 05 12 28 " + rpc::testing::H(text));
}

TEST_F(MonitorService, ReadingThatThrowsAnswersWithTheBridgesLabel) {
  // The exception is thrown while the reading runs, past any result type. The bridge must catch it
  // and still call back: call waits on the promise, so without a reply this test would hang.
  EXPECT_CALL(*host_, read_mounts()).WillOnce([]() -> mon::MonitorResult<std::string> {
    throw std::runtime_error("boom");
  });
  expect_host_failure(
      call(&MonitorServiceImpl::get_quota_enforceability),
      "the monitoring reading did not finish: the host work raised an exception: boom");
}

}  // namespace
}  // namespace qorin::agent::services

/*
 * Runs get_host_metrics against a mocked host and checks the figures it derives from kernel texts.
 * The table tests start from a Texts with sound answers, replace the part under test and script
 * the mock with the result. The CPU share needs two samples of the same counters, so
 * read_cpu_times is given a first and a second answer. The last tests call
 * filesystem_usage_from_counts and MonitorError directly, with no host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "ops/monitor/get_host_metrics.hpp"
#include "ops/monitor/process_monitor_host.hpp"
#include "test_data.hpp"

namespace {

using namespace qorin::ops::monitor;
using qorin::core::Err;
using qorin::ops::monitor::testing::captured;
using qorin::ops::monitor::testing::MockMonitorHost;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;

// Errors compare by value, so this one constant serves for each kernel text that cannot be parsed.
const MonitorError kKernel(MonitorError::Kind::KernelStatistics);

// A host answering from fixed texts; each field may be overridden per case.
struct Texts {
  // Between the two samples busy goes from 200 to 300 and the total from 1000 to 1200, so the
  // untouched defaults give a share of 50 percent.
  std::string stat1 = "cpu  100 0 100 800 0 0 0 0 0 0\n";
  std::string stat2 = "cpu  150 0 150 900 0 0 0 0 0 0\n";
  std::string meminfo = "MemTotal:       2000 kB\nMemFree: 10 kB\nMemAvailable:   500 kB\n";
  std::string netdev = captured("netdev-small.txt");
  std::string loadavg = "0.73 0.53 0.22 1/178 15849\n";
  FilesystemUsage disk{4096, 8192};
};

// The two stat answers come in order and exactly two calls must arrive; the rest are defaults that
// may go unused. Return copies its argument, so t need not outlive this call.
void answer(NiceMock<MockMonitorHost>& host, const Texts& t) {
  EXPECT_CALL(host, read_cpu_times()).WillOnce(Return(t.stat1)).WillOnce(Return(t.stat2));
  ON_CALL(host, read_memory()).WillByDefault(Return(t.meminfo));
  ON_CALL(host, read_network_counters()).WillByDefault(Return(t.netdev));
  ON_CALL(host, read_load_average()).WillByDefault(Return(t.loadavg));
  ON_CALL(host, filesystem_usage("/")).WillByDefault(Return(t.disk));
}

TEST(GetHostMetrics, ReadsEveryValue) {
  NiceMock<MockMonitorHost> host;
  {
    // Within this block the calls must come as sample, pause, sample. Without the pause both
    // samples could show the same ticks, and the share would read 0.
    InSequence order;
    EXPECT_CALL(host, read_cpu_times()).WillOnce(Return(std::string("cpu  100 0 100 800 0 0 0 0\n")));
    EXPECT_CALL(host, pause_between_cpu_samples()).Times(1);
    EXPECT_CALL(host, read_cpu_times()).WillOnce(Return(std::string("cpu  150 0 150 900 0 0 0 0\n")));
  }
  Texts t;
  ON_CALL(host, read_memory()).WillByDefault(Return(t.meminfo));
  ON_CALL(host, read_network_counters()).WillByDefault(Return(t.netdev));
  ON_CALL(host, read_load_average()).WillByDefault(Return(t.loadavg));
  EXPECT_CALL(host, filesystem_usage("/")).WillOnce(Return(t.disk));

  auto m = get_host_metrics(host);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_DOUBLE_EQ(m->cpu_percent, 50.0);  // 100 busy ticks of 200
  // Used memory is the total less MemAvailable, 2000 - 500 kB; the MemFree of 10 kB plays no part.
  EXPECT_EQ(m->memory_total_bytes, 2000u * 1024);
  EXPECT_EQ(m->memory_used_bytes, 1500u * 1024);
  EXPECT_EQ(m->disk_used_bytes, 4096u);
  EXPECT_EQ(m->disk_total_bytes, 8192u);
  // Both sums belong to the captured netdev-small.txt, so a new capture means new numbers here.
  EXPECT_EQ(m->network_received_bytes, 30208852u);
  EXPECT_EQ(m->network_transmitted_bytes, 71726u);
  EXPECT_DOUBLE_EQ(m->load_average_1m, 0.73);
  EXPECT_DOUBLE_EQ(m->load_average_5m, 0.53);
  EXPECT_DOUBLE_EQ(m->load_average_15m, 0.22);
}

TEST(GetHostMetrics, CpuShareEdges) {
  struct Case {
    const char* name;
    std::string stat1, stat2;
    double want;
  };
  // The share is the growth of busy over the growth of the total. In the iowait case 25 of 100 new
  // ticks are busy; in the 64 CPU case busy and idle each grow by 10000, on sums of about 250
  // billion. A fall in busy or in the total gives 0 instead of a wrapped unsigned difference.
  const Case cases[] = {
      {"identical samples", "cpu 1 1 1 1 1 1 1 1\n", "cpu 1 1 1 1 1 1 1 1\n", 0.0},
      {"busy counter fell (reset)", "cpu 500 0 0 100 0 0 0 0\n", "cpu 10 0 0 700 0 0 0 0\n", 0.0},
      // Busy grows by 200 while the total grows by 100: capped at 100.
      {"share above 100 is capped", "cpu 100 0 0 500 0 0 0 0\n", "cpu 300 0 0 400 0 0 0 0\n", 100.0},
      {"total fell", "cpu 100 0 0 500 0 0 0 0\n", "cpu 100 0 0 400 0 0 0 0\n", 0.0},
      {"all idle", "cpu 5 0 0 100 0 0 0 0\n", "cpu 5 0 0 200 0 0 0 0\n", 0.0},
      {"iowait counts as idle", "cpu 0 0 0 0 0 0 0 0\n", "cpu 25 0 0 50 25 0 0 0\n", 25.0},
      {"64 CPUs, counters past 2^32", captured("stat-64cpu.txt"),
       "cpu  35755624440 30195675050 28927625906 34964748688 32443878706 27619699402 27262749847 "
       "33062993291 0 0\n",
       50.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockMonitorHost> host;
    Texts t;
    t.stat1 = c.stat1;
    t.stat2 = c.stat2;
    answer(host, t);
    auto m = get_host_metrics(host);
    ASSERT_TRUE(m.has_value());
    EXPECT_DOUBLE_EQ(m->cpu_percent, c.want);
  }
}

TEST(GetHostMetrics, GarbledKernelTextsFail) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*garble)(Texts&);
  };
  const Case cases[] = {
      {"first stat with seven numbers", [](Texts& t) { t.stat1 = "cpu 1 2 3 4 5 6 7\n"; }},
      {"second stat non-numeric", [](Texts& t) { t.stat2 = "cpu 1 2 3 x 5 6 7 8\n"; }},
      {"stat truncated before the cpu line", [](Texts& t) { t.stat2 = "cp"; }},
      {"meminfo without MemAvailable",
       [](Texts& t) { t.meminfo = captured("meminfo-no-available.txt"); }},
      {"meminfo without MemTotal", [](Texts& t) { t.meminfo = "MemAvailable: 5 kB\n"; }},
      {"meminfo garbled number", [](Texts& t) { t.meminfo = "MemTotal: 12k kB\nMemAvailable: 1 kB\n"; }},
      {"net/dev headers only",
       [](Texts& t) { t.netdev = t.netdev.substr(0, t.netdev.find("    lo:")); }},
      {"net/dev empty", [](Texts& t) { t.netdev = ""; }},
      {"loadavg with two numbers", [](Texts& t) { t.loadavg = "0.1 0.2\n"; }},
      {"loadavg garbage", [](Texts& t) { t.loadavg = "\x01\x02\x03"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockMonitorHost> host;
    Texts t;
    c.garble(t);
    // Both samples are stat1 unless replaced below. Identical samples are no error, they give a
    // share of 0, so a failure must come from the text that was spoiled. The open call count also
    // allows for giving up after the first sample.
    EXPECT_CALL(host, read_cpu_times()).WillRepeatedly(Return(t.stat1));
    // gMock tries the newest expectation first, so this pair takes over from the one above. It
    // demands two calls, which shows that the second sample was fetched and then refused.
    if (t.stat2 != Texts().stat2) {
      EXPECT_CALL(host, read_cpu_times()).WillOnce(Return(t.stat1)).WillOnce(Return(t.stat2));
    }
    ON_CALL(host, read_memory()).WillByDefault(Return(t.meminfo));
    ON_CALL(host, read_network_counters()).WillByDefault(Return(t.netdev));
    ON_CALL(host, read_load_average()).WillByDefault(Return(t.loadavg));
    ON_CALL(host, filesystem_usage("/")).WillByDefault(Return(t.disk));
    auto m = get_host_metrics(host);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), kKernel);
    EXPECT_EQ(m.error().to_string(), "the host's kernel statistics could not be read");
  }
}

TEST(GetHostMetrics, MemoryEdges) {
  struct Case {
    const char* name;
    std::string meminfo;
    std::uint64_t used, total;
  };
  // Used memory stops at 0 when more is available than exists. In the last case the kB count times
  // 1024 would overflow, so total and used stay at UINT64_MAX instead of wrapping.
  const Case cases[] = {
      {"available above total", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 0, 102400},
      {"captured Debian 12", captured("meminfo-debian12.txt"), (24682156ull - 24298796ull) * 1024,
       24682156ull * 1024},
      {"bytes saturate", "MemTotal: 18446744073709551615 kB\nMemAvailable: 0 kB\n", UINT64_MAX,
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockMonitorHost> host;
    Texts t;
    t.meminfo = c.meminfo;
    answer(host, t);
    auto m = get_host_metrics(host);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->memory_used_bytes, c.used);
    EXPECT_EQ(m->memory_total_bytes, c.total);
  }
}

TEST(GetHostMetrics, HostFailuresPassThroughAndStopEarly) {
  {
    NiceMock<MockMonitorHost> host;
    // An error in the first sample must come back unchanged, with no time spent on the pause and
    // no read of the memory.
    EXPECT_CALL(host, read_cpu_times()).WillOnce(Return(Err{kKernel}));
    EXPECT_CALL(host, pause_between_cpu_samples()).Times(0);
    EXPECT_CALL(host, read_memory()).Times(0);
    EXPECT_EQ(get_host_metrics(host).error(), kKernel);
  }
  {
    NiceMock<MockMonitorHost> host;
    answer(host, Texts());
    const MonitorError root(MonitorError::Kind::RootFilesystem);
    // Takes precedence over the default set by answer, while the other readers still give sound
    // texts. The error has to be the root filesystem's own, not the kernel one.
    EXPECT_CALL(host, filesystem_usage("/")).WillOnce(Return(Err{root}));
    auto m = get_host_metrics(host);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().to_string(), "the root filesystem could not be measured");
  }
}

TEST(FilesystemUsage, FromCounts) {
  // Fragment size 0: measured in the block size.
  EXPECT_EQ(filesystem_usage_from_counts(100, 40, 0, 4096), (FilesystemUsage{60 * 4096, 100 * 4096}));
  // A fragment size other than 0 is the unit, even beside a larger block size: 60 of 100 fragments
  // make 61440 of 102400 bytes.
  EXPECT_EQ(filesystem_usage_from_counts(100, 40, 1024, 4096), (FilesystemUsage{60 * 1024, 100 * 1024}));
  // More available than total (a confused file system): nothing used.
  EXPECT_EQ(filesystem_usage_from_counts(100, 400, 512, 512), (FilesystemUsage{0, 51200}));
  // Half the range times 4 does not fit in 64 bits, so both products are held at UINT64_MAX.
  EXPECT_EQ(filesystem_usage_from_counts(UINT64_MAX / 2, 0, 4, 4),
            (FilesystemUsage{UINT64_MAX, UINT64_MAX}));
}

TEST(MonitorErrorText, EveryVariant) {
  using K = MonitorError::Kind;
  EXPECT_EQ(MonitorError(K::KernelStatistics).to_string(), "the host's kernel statistics could not be read");
  EXPECT_EQ(MonitorError(K::RootFilesystem).to_string(), "the root filesystem could not be measured");
  // The status is part of the text, so -1 and a status of 4 can be told apart in a message.
  EXPECT_EQ(MonitorError::service_manager(-1).to_string(),
            "the service manager could not be asked about a unit (status -1)");
  EXPECT_EQ(MonitorError::service_manager(4).to_string(),
            "the service manager could not be asked about a unit (status 4)");
  EXPECT_EQ(MonitorError(K::PasswordDatabase).to_string(), "the password database could not be read");
  EXPECT_EQ(MonitorError(K::SshdConfig).to_string(), "the sshd configuration could not be read");
  EXPECT_EQ(MonitorError(K::Mounts).to_string(), "the mounted filesystems could not be read");
  EXPECT_EQ(MonitorError(K::MachineId).to_string(), "the host's machine-id could not be read");
  EXPECT_EQ(MonitorError(K::Ipv4Routes).to_string(), "the host's IPv4 routing table could not be read");
  // Pins the numeric value, so a kind slipped in ahead of this one without a number of its own
  // shows up here.
  EXPECT_EQ(static_cast<int>(K::Ipv4Routes), 7);
}

}  // namespace

// The real host's readers on this machine's own files, and on odd files that
// must fail cleanly rather than hang or pass as text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ops/monitor/get_host_metrics.hpp"
#include "ops/monitor/model/cpu_times.hpp"
#include "ops/monitor/model/network_counters.hpp"
#include "ops/monitor/process_monitor_host.hpp"

namespace {

using namespace qorin::ops::monitor;
using K = MonitorError::Kind;

// Gives each test a directory of its own under /tmp, so files made by one cannot change what
// another reads.
class ProcessHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorin-monitor-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be a writable array. dir_ is set only once
    // the directory exists.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& body) {
    auto path = dir_ + "/" + name;
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string dir_;
  const ProcessMonitorHost host_;
};

TEST_F(ProcessHost, KernelFilesOfThisMachineParse) {
  auto stat = host_.read_cpu_times();
  ASSERT_TRUE(stat.has_value());
  EXPECT_TRUE(CpuTimes::parse(*stat).has_value());
  auto net = host_.read_network_counters();
  ASSERT_TRUE(net.has_value());
  EXPECT_TRUE(NetworkCounters::parse(*net).has_value());
  EXPECT_TRUE(host_.read_ipv4_routes().has_value());
  EXPECT_TRUE(host_.read_mounts().has_value());
}

TEST_F(ProcessHost, MetricsOfThisMachine) {
  // Live figures differ from run to run, so only their bounds can be checked here; exact values
  // are left to the tests with a mocked host.
  auto m = get_host_metrics(host_);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_GE(m->cpu_percent, 0.0);
  EXPECT_LE(m->cpu_percent, 100.0);
  EXPECT_GT(m->memory_total_bytes, 0u);
  EXPECT_LE(m->memory_used_bytes, m->memory_total_bytes);
  EXPECT_GT(m->disk_total_bytes, 0u);
  EXPECT_LE(m->disk_used_bytes, m->disk_total_bytes);
  EXPECT_GE(m->load_average_1m, 0.0);
}

TEST_F(ProcessHost, FilesystemUsage) {
  auto root = host_.filesystem_usage("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_EQ(host_.filesystem_usage(dir_ + "/missing").error(), MonitorError(K::RootFilesystem));
  // The explicit length keeps the zero byte. Passed on as a C string the path would end after the
  // slash and measure the root instead of failing.
  EXPECT_EQ(host_.filesystem_usage(std::string("/\0x", 3)).error(), MonitorError(K::RootFilesystem));
}

// A file one byte over the limit, without writing its bytes.
std::string oversized(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return a
  // path.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxFileBytes) + 1), 0);
  ::close(fd);
  return path;
}

TEST_F(ProcessHost, OddFilesFailWithTheirOwnError) {
  auto fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto huge = oversized(dir_ + "/huge");
  // The FIFO has no writer, so a plain blocking open for reading would hang on it. /dev/zero never
  // reaches an end and reports no size that would give it away, unlike the huge file.
  const std::string cases[] = {dir_ + "/missing", dir_, fifo, "/dev/zero", huge};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(host_.read_sshd_config(path).error(), MonitorError(K::SshdConfig));
    EXPECT_EQ(host_.read_password_database(path).error(), MonitorError(K::PasswordDatabase));
    // A missing machine-id is no failure, every other odd file is.
    if (path != dir_ + "/missing") {
      EXPECT_EQ(host_.read_machine_id(path).error(), MonitorError(K::MachineId));
    }
  }
  // A link to a huge file is refused like the file itself.
  std::filesystem::create_symlink(huge, dir_ + "/link");
  EXPECT_EQ(host_.read_sshd_config(dir_ + "/link").error(), MonitorError(K::SshdConfig));
}

TEST_F(ProcessHost, StrayBytesFailOnlyWhereNoUserWritesThem) {
  // A GECOS field in Latin-1, as a hosting user can set it.
  auto passwd = file("passwd", "root:x:0:0:root:/root:/bin/sh\nshop:x:1001:1001:Caf\xE9:/home/shop:/bin/sh\n");
  auto r = host_.read_password_database(passwd);
  ASSERT_TRUE(r.has_value());
  // The one byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD, so a single user's name
  // field cannot make the whole database unreadable.
  EXPECT_EQ(*r, "root:x:0:0:root:/root:/bin/sh\nshop:x:1001:1001:Caf\xEF\xBF\xBD:/home/shop:/bin/sh\n");

  auto latin1 = file("latin1", "caf\xE9\n");
  EXPECT_EQ(host_.read_sshd_config(latin1).error(), MonitorError(K::SshdConfig));
  EXPECT_EQ(host_.read_machine_id(latin1).error(), MonitorError(K::MachineId));
}

TEST_F(ProcessHost, MachineId) {
  auto present = host_.read_machine_id(file("machine-id", "0123456789abcdef\n"));
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, std::optional<std::string>("0123456789abcdef\n"));

  auto missing = host_.read_machine_id(dir_ + "/missing");
  // The outer value says that the reading went well, the inner one that there was no file.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  // Present but unreadable as a file is a failure, not an absence.
  EXPECT_EQ(host_.read_machine_id(dir_).error(), MonitorError(K::MachineId));
  EXPECT_EQ(host_.read_machine_id(file("bad", "\xFF\xFF")).error(), MonitorError(K::MachineId));
}

TEST_F(ProcessHost, RunReportsStartFailureAsStatusMinusOne) {
  // A program that cannot start is an error with status -1. One that ran and exited with 3 is a
  // result, and judging its status is left to the caller.
  EXPECT_EQ(host_.run(dir_ + "/no-such-tool", {}).error(), MonitorError::service_manager(-1));
  auto r = host_.run("/bin/sh", {"-c", "echo hi; exit 3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout, "hi\n");
  EXPECT_EQ(r->exit_status, 3);
}

TEST_F(ProcessHost, RunOfAHungProgramEndsAtTheLimit) {
  const ProcessMonitorHost host(std::chrono::seconds(1));
  // The exit after sleep keeps the shell from replacing itself with its last command, so a child
  // is running when the limit strikes. Ending there is reported like a failed start, as -1.
  EXPECT_EQ(host.run("/bin/sh", {"-c", "sleep 1000; exit 0"}).error(), MonitorError::service_manager(-1));
}

TEST_F(ProcessHost, DirectorySizeNeverFollowsLinks) {
  file("ten", "0123456789");
  std::filesystem::create_symlink("/usr", dir_ + "/usr-link");
  // Just the 10 bytes of the regular file: neither the link nor the directory itself adds to the
  // sum.
  EXPECT_EQ(host_.directory_size(dir_), 10u);
  EXPECT_EQ(host_.directory_size(dir_ + "/usr-link"), 0u);
  // A missing path gives 0 as well, so the result cannot tell it from an empty directory.
  EXPECT_EQ(host_.directory_size(dir_ + "/missing"), 0u);
}

}  // namespace

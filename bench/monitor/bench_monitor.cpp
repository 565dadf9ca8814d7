// Benchmark of the monitor's readings, called directly (no socket):
//  - get_host_metrics with its real 250 ms sampling window, and the same
//    reading without the window (the cost of reading and parsing /proc);
//  - get_accounts_disk_usage over 200 accounts of 1,000 files each, against
//    `du -sb` over the same homes in the same run.
// Runs inside the sandbox: it appends accounts to /etc/passwd and fills /home.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "ops/monitor/monitor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qorin::ops::monitor;

constexpr int kAccounts = 200;
constexpr int kFilesPerAccount = 1000;

// The real host without the pause between the two CPU samples.
class NoPauseHost final : public MonitorHost {
 public:
  MonitorResult<std::string> read_cpu_times() const override { return real_.read_cpu_times(); }
  void pause_between_cpu_samples() const override {}
  MonitorResult<std::string> read_memory() const override { return real_.read_memory(); }
  MonitorResult<std::string> read_load_average() const override { return real_.read_load_average(); }
  MonitorResult<std::string> read_network_counters() const override {
    return real_.read_network_counters();
  }
  MonitorResult<FilesystemUsage> filesystem_usage(const std::string& p) const override {
    return real_.filesystem_usage(p);
  }
  MonitorResult<qorin::core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args) const override {
    return real_.run(program, args);
  }
  MonitorResult<std::string> read_password_database(const std::string& p) const override {
    return real_.read_password_database(p);
  }
  std::string read_login_defs() const override { return real_.read_login_defs(); }
  MonitorResult<std::string> read_sshd_config(const std::string& p) const override {
    return real_.read_sshd_config(p);
  }
  MonitorResult<std::string> read_mounts() const override { return real_.read_mounts(); }
  std::uint64_t directory_size(const std::string& p) const override { return real_.directory_size(p); }
  MonitorResult<std::optional<std::string>> read_machine_id(const std::string& p) const override {
    return real_.read_machine_id(p);
  }
  MonitorResult<std::string> read_ipv4_routes() const override { return real_.read_ipv4_routes(); }

 private:
  ProcessMonitorHost real_;
};

struct Stats {
  double median_ms, min_ms, max_ms;
};

template <class F>
Stats measure(int runs, F&& call) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

void report(const char* name, int runs, const Stats& s) {
  std::printf("%-34s runs %4d  median %9.3f ms  min %9.3f ms  max %9.3f ms  %10.1f calls/s\n", name,
              runs, s.median_ms, s.min_ms, s.max_ms, 1000.0 / s.median_ms);
}

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// 200 hosting accounts, each with a group of its own (disk usage lists only
// accounts whose primary group is theirs alone), each home holding 1,000
// files in ten directories of 100, of 0 to 4095 bytes.
void make_accounts() {
  std::ofstream passwd("/etc/passwd", std::ios::app);
  std::ofstream group("/etc/group", std::ios::app);
  unsigned seed = 12345;
  std::string buf(4096, 'x');
  for (int a = 0; a < kAccounts; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "acct%03d", a);
    const std::string home = std::string("/home/") + name;
    passwd << name << ":x:" << 20000 + a << ":" << 20000 + a << "::" << home << ":/usr/sbin/nologin\n";
    group << name << ":x:" << 20000 + a << ":\n";
    if (::mkdir(home.c_str(), 0750) != 0) die("mkdir");
    for (int d = 0; d < 10; ++d) {
      const std::string dir = home + "/d" + std::to_string(d);
      if (::mkdir(dir.c_str(), 0750) != 0) die("mkdir");
      for (int f = 0; f < kFilesPerAccount / 10; ++f) {
        seed = seed * 1103515245u + 12345u;
        const std::string path = dir + "/f" + std::to_string(f);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) die("open");
        std::size_t size = (seed >> 16) % 4096;
        if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) die("write");
        ::close(fd);
      }
    }
  }
}

}  // namespace

int main() {
  const auto& adapter = qorin::distro::adapter_for(qorin::distro::DistroFamily::Debian);
  const ProcessMonitorHost host;
  const NoPauseHost no_pause;

  std::printf("monitor benchmark: readings called directly, inside the sandbox\n");

  // Host metrics.
  auto metrics = measure(8, [&] {
    if (!get_host_metrics(host)) die("get_host_metrics");
  });
  report("GetHostMetrics (250 ms window)", 8, metrics);
  auto metrics_fast = measure(2000, [&] {
    if (!get_host_metrics(no_pause)) die("get_host_metrics");
  });
  report("GetHostMetrics without the window", 2000, metrics_fast);

  // Disk usage of 200 accounts.
  auto t0 = Clock::now();
  make_accounts();
  std::printf("set-up: %d accounts x %d files in %.1f s\n", kAccounts, kFilesPerAccount,
              std::chrono::duration<double>(Clock::now() - t0).count());

  std::uint64_t ours_total = 0;
  const int runs = 7;
  auto ours = measure(runs, [&] {
    auto r = get_accounts_disk_usage(host, adapter);
    if (!r) {
      std::fprintf(stderr, "get_accounts_disk_usage: %s\n", r.error().to_string().c_str());
      std::exit(1);
    }
    if (r->size() < kAccounts) {
      std::fprintf(stderr, "get_accounts_disk_usage: %zu accounts, want %d\n", r->size(), kAccounts);
      std::exit(1);
    }
    ours_total = 0;
    for (const auto& u : *r) ours_total += u.bytes;
  });
  report("GetAccountsDiskUsage (200 x 1000)", runs, ours);

  std::vector<std::string> du_args = {"-sb"};
  for (int a = 0; a < kAccounts; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "/home/acct%03d", a);
    du_args.push_back(name);
  }
  auto du = measure(runs, [&] {
    auto r = qorin::core::process::spawn_argv("/usr/bin/du", du_args);
    if (!r || r->exit_status != 0) die("du");
  });
  report("du -sb over the same homes", runs, du);
  std::printf("bytes measured: %llu (files only; du also counts directories)\n",
              static_cast<unsigned long long>(ours_total));

  std::printf("ratio disk_usage = %.3f\n", ours.median_ms / du.median_ms);
  return 0;
}

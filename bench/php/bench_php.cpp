// Benchmark of a pool rewrite through write_pool against the same work done
// by hand on the same tree in the same run, inside the sandbox with a
// private php-fpm8.2 master:
//  - ours: write_pool of one account's pool (render, transactional write,
//    php-fpm8.2 -t, and "systemctl reload php8.2-fpm", which the systemctl
//    stand-in turns into kill -USR2 of the private master);
//  - baseline: php-fpm8.2 -t, then kill -USR2 of the master.
// Both on a tree of 1 pool, then of 500 (499 more accounts' pools rendered
// by the same template). The sides alternate, and after each run the master
// is given time to finish its reload (not counted), so one side's reload
// never falls into the other's time. Ends with `ratio <name> = <ours / baseline>`
// lines of the medians.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/php/write_pool.hpp"
#include "support/sandbox_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace php = qorin::ops::php;
using Clock = std::chrono::steady_clock;

const std::string kPoolDir = "/etc/php/8.2/fpm/pool.d";
const std::string kPidFile = "/run/php/php8.2-fpm.pid";
const std::string kFpmLog = "/var/log/php8.2-fpm.log";
const std::string kStandins = "/run/qorin-standins";
const std::string kAccount = "benchpool";
constexpr int kFillers = 499;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_php: %s\n", what.c_str());
  std::exit(1);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("a shell step failed: " + command);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::size_t reloads_done() { return count_of(slurp(kFpmLog), "ready to handle connections"); }

// Waits until the master has logged `before + 1` readiness lines: the reload
// the timed run started is over.
void settle(std::size_t before) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (reloads_done() <= before) {
    if (Clock::now() > until) die("php-fpm did not finish a reload; see " + kFpmLog);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pid_t master() {
  const std::string text = slurp(kPidFile);
  if (text.empty()) die("php-fpm wrote no pid file");
  return static_cast<pid_t>(std::stol(text));
}

php::PoolInput input_of(const std::string& name, const std::string& memory) {
  return {qorin::core::validation::AccountName::parse(name).value(),
          qorin::core::validation::PhpVersion::parse("8.2").value(),
          {php::PhpOverride::parse("memory_limit", memory).value()},
          5};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double ours_ms;
  double baseline_ms;
};

Figures measure(const qorin::distro::DistroAdapter& adapter, php::ProcessPhpHost& host, int runs) {
  std::vector<double> ours, baseline;
  for (int i = 0; i < runs; ++i) {
    std::size_t before = reloads_done();
    auto t0 = Clock::now();
    auto written = php::write_pool(adapter, host, input_of(kAccount, i % 2 ? "64M" : "65M"));
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!written) die("write_pool: " + written.error().message());
    settle(before);

    before = reloads_done();
    t0 = Clock::now();
    auto checked = qorin::core::process::spawn_argv("/usr/sbin/php-fpm8.2", {"-t"},
                                                  qorin::core::process::PROGRAM_TIME_LIMIT);
    const bool valid = checked && checked->exit_status == 0;
    if (valid) ::kill(master(), SIGUSR2);
    baseline.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!valid)
      die("php-fpm8.2 -t failed: " + (checked ? checked->stderr : std::string("not run")));
    settle(before);
  }
  return {median(ours), median(baseline)};
}

void report(const char* name, int pools, int runs, const Figures& f) {
  std::printf(
      "%d pool(s), median of %d rewrites: write_pool %.1f ms, php-fpm8.2 -t + kill -USR2 %.1f ms\n",
      pools, runs, f.ours_ms, f.baseline_ms);
  std::printf("ratio %s = %.2f\n", name, f.ours_ms / f.baseline_ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qorin::test::require_sandbox();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const qorin::distro::DebianAdapter adapter;
  php::ProcessPhpHost host;

  // The account as the accounts area makes it; the daemon's runtime directory.
  shell("useradd -m -s /usr/sbin/nologin " + kAccount + " && chgrp www-data /home/" + kAccount +
        " && chmod 0750 /home/" + kAccount);
  shell("mkdir -p /run/qorin && chmod 0750 /run/qorin");
  // A reload of the unit is a SIGUSR2 to the private master, once there is one.
  fs::create_directories(kStandins);
  std::ofstream(kStandins + "/systemctl.hook")
      << "#!/bin/sh\n[ -f " << kPidFile << " ] && kill -USR2 \"$(cat " << kPidFile
      << ")\" 2>/dev/null\nexit 0\n";
  fs::permissions(kStandins + "/systemctl.hook", fs::perms(0755));

  // One pool on the host: the stock www pool goes aside.
  fs::rename(kPoolDir + "/www.conf", kPoolDir + "/www.conf.aside");
  if (auto w = php::write_pool(adapter, host, input_of(kAccount, "64M")); !w) {
    die("write_pool: " + w.error().message());
  }
  std::size_t before = reloads_done();
  shell("mkdir -p /run/php && /usr/sbin/php-fpm8.2 --fpm-config /etc/php/8.2/fpm/php-fpm.conf");
  settle(before);

  report("php_pool_write_1", 1, runs, measure(adapter, host, runs));

  // 499 more accounts, each with its pool rendered by the same template.
  {
    std::ofstream passwd("/etc/passwd", std::ios::app), group("/etc/group", std::ios::app);
    for (int i = 0; i < kFillers; ++i) {
      const std::string name = "benchfill" + std::to_string(i);
      const int id = 30000 + i;
      passwd << name << ":x:" << id << ":" << id << "::/home/" << name << ":/usr/sbin/nologin\n";
      group << name << ":x:" << id << ":\n";
    }
  }
  for (int i = 0; i < kFillers; ++i) {
    const php::PoolInput in = input_of("benchfill" + std::to_string(i), "64M");
    const php::PoolPaths paths = php::PoolPaths::for_pool(adapter, in.account, in.version);
    auto text = php::render_pool(adapter, in, paths);
    if (!text) die("render_pool: " + text.error().message());
    std::ofstream(paths.config_path) << *text;
  }
  before = reloads_done();
  ::kill(master(), SIGUSR2);
  settle(before);

  report("php_pool_write_500", kFillers + 1, runs, measure(adapter, host, runs));

  const pid_t pid = master();
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

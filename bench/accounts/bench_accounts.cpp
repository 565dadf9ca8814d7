// Benchmark of the Accounts service over the real daemon's socket, against
// the same host work done by hand in the same run, inside the sandbox (it
// adds hundreds of users and fills /home):
//  - CreateAccount for 200 names against a shell loop running useradd, chgrp,
//    chmod and setquota for 200 other names (with user quotas reported on,
//    so the daemon sets a quota too);
//  - SuspendAccount + UnsuspendAccount of 200 accounts with a password hash
//    against the same four usermod calls by hand;
//  - GetAccountUsage of a home of 100,000 files against `du -sb`;
//  - the per-account lock taken and dropped (1 and 8 threads, each on its own
//    account) against std::mutex::try_lock and unlock.
// The two sides alternate in blocks, so that load from elsewhere on the
// machine falls on both. Ends with `ratio <name> = <ours / baseline>` lines.
#include <fcntl.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "core/fs/tree_size.hpp"
#include "core/process/host_data.hpp"
#include "core/validation/name.hpp"
#include "ops/accounts/account_lock.hpp"
#include "support/sandbox_guard.hpp"
#include "../support/bench_daemon.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = qorin::agent::v1;

constexpr int kAccounts = 200;
constexpr int kBlock = 20;  // names per block; the sides alternate block by block
constexpr int kUsageFiles = 100000;
constexpr int kUsageRuns = 9;
const std::string kStandins = "/run/qorin-standins";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_accounts: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a shell script to its end; its output goes to /dev/null.
void shell(const std::string& script) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl("/bin/bash", "bash", "-e", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("a shell step failed: " + script.substr(0, 200));
}

// ---- the daemon -----------------------------------------------------------

using Daemon = qorin::bench::BenchDaemon;

Daemon start_daemon(const std::string& dir) {
  return qorin::bench::start_bench_daemon(dir + "/agent.sock");
}

void stop_daemon(const Daemon& d) {
  kill(d.pid, SIGTERM);
  int st;
  waitpid(d.pid, &st, 0);
}

class Client {
 public:
  explicit Client(const std::string& socket)
      : stub_(v1::AccountsService::NewStub(grpc::CreateChannel(
            "unix:" + socket, grpc::InsecureChannelCredentials()))) {}

  void create(const std::string& name, std::uint64_t quota) {
    v1::CreateAccountRequest req;
    req.set_username(name);
    req.set_quota_bytes(quota);
    v1::CreateAccountResponse reply;
    grpc::ClientContext ctx;
    check(stub_->CreateAccount(&ctx, req, &reply), reply, "CreateAccount " + name);
  }
  void suspend(const std::string& name) {
    v1::SuspendAccountRequest req;
    req.set_username(name);
    v1::SuspendAccountResponse reply;
    grpc::ClientContext ctx;
    check(stub_->SuspendAccount(&ctx, req, &reply), reply, "SuspendAccount " + name);
  }
  void unsuspend(const std::string& name) {
    v1::UnsuspendAccountRequest req;
    req.set_username(name);
    v1::UnsuspendAccountResponse reply;
    grpc::ClientContext ctx;
    check(stub_->UnsuspendAccount(&ctx, req, &reply), reply, "UnsuspendAccount " + name);
  }
  v1::GetAccountUsageOk usage(const std::string& name) {
    v1::GetAccountUsageRequest req;
    req.set_username(name);
    v1::GetAccountUsageResponse reply;
    grpc::ClientContext ctx;
    check(stub_->GetAccountUsage(&ctx, req, &reply), reply, "GetAccountUsage " + name);
    return reply.ok();
  }

 private:
  template <class Resp>
  static void check(const grpc::Status& status, const Resp& reply, const std::string& what) {
    if (!status.ok()) die(what + ": status " + std::to_string(status.error_code()));
    if (!reply.has_ok()) die(what + ": " + reply.error().message());
  }

  std::unique_ptr<v1::AccountsService::Stub> stub_;
};

// ---- creation and suspension ----------------------------------------------

std::string name_of(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

// The steps the daemon runs for one account, by hand, with the same
// arguments (1 MiB is 1024 blocks).
std::string create_by_hand(const std::string& n) {
  return "useradd --create-home --home-dir /home/" + n +
         " --shell /usr/sbin/nologin --user-group --key UMASK=0027 " + n +
         "\nchgrp --no-dereference www-data /home/" + n + "\nchmod 0750 /home/" + n +
         "\nsetquota -u " + n + " 1024 1024 0 0 /home\n";
}

std::string suspend_by_hand(const std::string& n) {
  return "usermod --lock " + n + "\nusermod --shell /usr/sbin/nologin " + n +
         "\nusermod --unlock " + n + "\nusermod --shell /usr/sbin/nologin " + n + "\n";
}

struct Pair {
  double ours = 0;
  double baseline = 0;
};

// Where the time of a phase went, in CPU seconds: the daemon itself, the
// programs it ran (its reaped children), and the hand-made side (the shell
// and its programs, all reaped by this process).
struct Cpu {
  double daemon = 0;
  double daemon_programs = 0;
  double by_hand = 0;

  Cpu operator-(const Cpu& o) const {
    return {daemon - o.daemon, daemon_programs - o.daemon_programs, by_hand - o.by_hand};
  }
};

Cpu cpu_now(pid_t daemon) {
  Cpu c;
  std::ifstream in("/proc/" + std::to_string(daemon) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command's ")": state is field 3, utime 14, stime 15, cutime 16, cstime 17.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (f.size() > 14) {
    c.daemon = (std::stod(f[11]) + std::stod(f[12])) / tick;
    c.daemon_programs = (std::stod(f[13]) + std::stod(f[14])) / tick;
  }
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  c.by_hand = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return c;
}

void print_cpu(const Cpu& c, int accounts) {
  std::printf("  cpu ms/account: daemon %.2f, its programs %.2f; by hand %.2f\n",
              c.daemon * 1000 / accounts, c.daemon_programs * 1000 / accounts,
              c.by_hand * 1000 / accounts);
}

Pair bench_create(Client& client) {
  Pair t;
  for (int b = 0; b < kAccounts; b += kBlock) {
    auto t0 = Clock::now();
    for (int i = b; i < b + kBlock; ++i) client.create(name_of("svc", i), 1048576);
    t.ours += seconds_since(t0);
    std::string script;
    for (int i = b; i < b + kBlock; ++i) script += create_by_hand(name_of("hand", i));
    t0 = Clock::now();
    shell(script);
    t.baseline += seconds_since(t0);
  }
  return t;
}

Pair bench_suspend(Client& client) {
  Pair t;
  for (int b = 0; b < kAccounts; b += kBlock) {
    auto t0 = Clock::now();
    for (int i = b; i < b + kBlock; ++i) {
      client.suspend(name_of("svc", i));
      client.unsuspend(name_of("svc", i));
    }
    t.ours += seconds_since(t0);
    std::string script;
    for (int i = b; i < b + kBlock; ++i) script += suspend_by_hand(name_of("hand", i));
    t0 = Clock::now();
    shell(script);
    t.baseline += seconds_since(t0);
  }
  return t;
}

// ---- usage -----------------------------------------------------------------

// 100 directories of 1,000 files of 0 to 4095 bytes.
std::uint64_t fill_home(const std::string& home) {
  std::string buf(4096, 'x');
  unsigned seed = 12345;
  std::uint64_t bytes = 0;
  for (int d = 0; d < kUsageFiles / 1000; ++d) {
    const std::string dir = home + "/d" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0750) != 0) die("mkdir " + dir);
    for (int f = 0; f < 1000; ++f) {
      seed = seed * 1103515245u + 12345u;
      const std::string path = dir + "/f" + std::to_string(f);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      if (fd < 0) die("open " + path);
      const std::size_t size = (seed >> 16) % 4096;
      if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) die("write");
      ::close(fd);
      bytes += size;
    }
  }
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Pair bench_usage(Client& client, std::uint64_t* used) {
  std::vector<double> ours, du;
  for (int r = 0; r < kUsageRuns; ++r) {
    auto t0 = Clock::now();
    *used = client.usage("bigusage").used_bytes();
    ours.push_back(seconds_since(t0));
    t0 = Clock::now();
    shell("du -sb /home/bigusage");
    du.push_back(seconds_since(t0));
  }
  return {median(ours), median(du)};
}

// The walk alone, in this process, against du: what is left of a usage call
// is its programs (id, quotaon, quota) and the call itself.
Pair bench_walk() {
  std::vector<double> walk, du;
  for (int r = 0; r < kUsageRuns; ++r) {
    auto t0 = Clock::now();
    if (qorin::core::fs::directory_size("/home/bigusage") == 0) die("directory_size");
    walk.push_back(seconds_since(t0));
    t0 = Clock::now();
    shell("du -sb /home/bigusage");
    du.push_back(seconds_since(t0));
  }
  return {median(walk), median(du)};
}

// ---- the lock --------------------------------------------------------------

constexpr long kLockRounds = 2000000;

// Nanoseconds per take-and-drop, each of `threads` threads on its own account
// (or its own mutex), all started together.
template <class MakeWork>
double per_op_ns(int threads, MakeWork make_work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::vector<double> ns(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto work = make_work(t);
      ++ready;
      while (!go) {
      }
      auto t0 = Clock::now();
      for (long i = 0; i < kLockRounds; ++i) work();
      ns[t] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kLockRounds;
    });
  }
  while (ready < threads) {
  }
  go = true;
  for (auto& th : pool) th.join();
  return *std::max_element(ns.begin(), ns.end());
}

Pair bench_lock(int threads) {
  std::vector<qorin::core::validation::AccountName> names;
  for (int t = 0; t < threads; ++t) {
    names.push_back(qorin::core::validation::AccountName::parse(name_of("lock", t)).value());
  }
  // One cache line each, so the baseline threads do not share a line.
  struct alignas(64) PaddedMutex {
    std::mutex m;
  };
  std::vector<PaddedMutex> mutexes(threads);
  Pair best{1e18, 1e18};
  for (int round = 0; round < 3; ++round) {
    best.ours = std::min(best.ours, per_op_ns(threads, [&](int t) {
      return [&name = names[t]] {
        auto guard = qorin::ops::accounts::take_account_lock(name);
        if (!guard) die("the lock of a free account was busy");
      };
    }));
    best.baseline = std::min(best.baseline, per_op_ns(threads, [&](int t) {
      return [&m = mutexes[t].m] {
        if (!m.try_lock()) die("a free mutex was busy");
        m.unlock();
      };
    }));
  }
  return best;
}

}  // namespace

int main() {
  // It adds users and fills /home: only inside tests/sandbox/run-in-sandbox.sh.
  qorin::test::require_sandbox();
  signal(SIGPIPE, SIG_IGN);

  // User quotas reported on for /home: the daemon then sets a quota as the
  // hand-made loop does (both through the recording stand-in of setquota).
  mkdir(kStandins.c_str(), 0755);
  write_file(kStandins + "/quotaon.out", "user quota on /home (/dev/sdb1) is on\n");

  char dir_tmpl[] = "/tmp/qorin-bench-accounts.XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  Daemon daemon = start_daemon(dir);
  Client client(daemon.socket);

  std::printf("accounts benchmark: the real daemon over its socket, inside the sandbox\n");

  Cpu cpu0 = cpu_now(daemon.pid);
  Pair create = bench_create(client);
  Cpu cpu1 = cpu_now(daemon.pid);
  std::printf("CreateAccount x %d            %8.3f s  %7.2f ms/account\n", kAccounts, create.ours,
              create.ours * 1000 / kAccounts);
  std::printf("useradd+chgrp+chmod+setquota  %8.3f s  %7.2f ms/account\n", create.baseline,
              create.baseline * 1000 / kAccounts);
  print_cpu(cpu1 - cpu0, kAccounts);

  // A password hash for every account, so that both sides unlock one.
  {
    std::string lines;
    for (int i = 0; i < kAccounts; ++i) {
      lines += name_of("svc", i) + ":Bench-pass-1\n" + name_of("hand", i) + ":Bench-pass-1\n";
    }
    write_file(dir + "/passwords", lines);
    shell("chpasswd < " + dir + "/passwords");
  }
  cpu0 = cpu_now(daemon.pid);
  Pair suspend = bench_suspend(client);
  cpu1 = cpu_now(daemon.pid);
  std::printf("Suspend+Unsuspend x %d        %8.3f s  %7.2f ms/account\n", kAccounts, suspend.ours,
              suspend.ours * 1000 / kAccounts);
  std::printf("usermod x 4 by hand           %8.3f s  %7.2f ms/account\n", suspend.baseline,
              suspend.baseline * 1000 / kAccounts);
  print_cpu(cpu1 - cpu0, kAccounts);

  client.create("bigusage", 0);
  auto t0 = Clock::now();
  const std::uint64_t filled = fill_home("/home/bigusage");
  std::printf("set-up: %d files, %llu bytes, in %.1f s\n", kUsageFiles,
              static_cast<unsigned long long>(filled), seconds_since(t0));
  // With user quotas reported on, usage runs quotaon and quota besides the
  // walk; without, quotaon only.
  std::uint64_t used = 0;
  Pair usage = bench_usage(client, &used);
  std::printf("GetAccountUsage, quotas on  (median of %d) %7.1f ms  used_bytes %llu\n", kUsageRuns,
              usage.ours * 1000, static_cast<unsigned long long>(used));
  std::printf("du -sb                      (median of %d) %7.1f ms\n", kUsageRuns,
              usage.baseline * 1000);
  Pair walk = bench_walk();
  std::printf("  of which the walk alone      %7.1f ms  (du -sb %.1f ms)\n", walk.ours * 1000,
              walk.baseline * 1000);
  unlink((kStandins + "/quotaon.out").c_str());
  Pair usage_off = bench_usage(client, &used);
  std::printf("GetAccountUsage, quotas off (median of %d) %7.1f ms\n", kUsageRuns,
              usage_off.ours * 1000);
  std::printf("du -sb                      (median of %d) %7.1f ms\n", kUsageRuns,
              usage_off.baseline * 1000);

  Pair lock1 = bench_lock(1);
  Pair lock8 = bench_lock(8);
  std::printf("take_account_lock + drop  1 thread  %7.1f ns   8 threads %7.1f ns\n", lock1.ours,
              lock8.ours);
  std::printf("mutex try_lock + unlock   1 thread  %7.1f ns   8 threads %7.1f ns\n",
              lock1.baseline, lock8.baseline);

  stop_daemon(daemon);
  unlink(daemon.socket.c_str());
  shell("rm -rf " + dir);

  std::printf("ratio accounts_create = %.3f\n", create.ours / create.baseline);
  std::printf("ratio accounts_suspend = %.3f\n", suspend.ours / suspend.baseline);
  std::printf("ratio accounts_usage = %.3f\n", usage.ours / usage.baseline);
  std::printf("ratio accounts_usage_without_quotas = %.3f\n", usage_off.ours / usage_off.baseline);
  std::printf("ratio account_lock = %.3f\n", lock1.ours / lock1.baseline);
  std::printf("ratio account_lock_8_threads = %.3f\n", lock8.ours / lock8.baseline);
  return 0;
}

// Benchmark of the site log tail: 20 TailSiteLog streams over the daemon's
// socket (one channel, as a panel holds) against 20 `tail -F -n 0` on the
// same log, in the same run. The log is fed 300 KiB/s for 20 s with access-log
// lines of the "combined" format, each carrying its sequence number, so every
// reader can be checked to get every line once and in order. The figure is
// the CPU time (user + system) of the daemon over that of the 20 tails, both
// from the first line written to the last line read by every reader.
//
// Runs inside the sandbox: it writes into /var/log/qorin.
// Options: --seconds N, --rate KIB_PER_SECOND, --readers N.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/sites.grpc.pb.h"
#include "e2e/harness.hpp"
#include "support/sandbox_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace v1 = qorin::agent::v1;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "benchtail";
const std::string kDomain = "tail.example.com";
const std::string kLogDir = "/var/log/qorin/sites/" + kAccount;
const std::string kLog = kLogDir + "/" + kDomain + ".access.log";
constexpr std::uint64_t kNoTotal = ~std::uint64_t{0};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tail: %s\n", what.c_str());
  std::exit(1);
}

// User plus system CPU seconds of a process, all its threads included.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) die("cannot read the CPU time of pid " + std::to_string(pid));
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int field = 3; field <= 13; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of a single-threaded process, to the nanosecond (the
// scheduler's own count; tail's share is too small for clock ticks).
double thread_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) die("cannot read the CPU time of pid " + std::to_string(pid));
  return static_cast<double>(ns) / 1e9;
}

// One access-log line with its sequence number in the request path.
std::string log_line(std::uint64_t seq) {
  char line[512];
  std::snprintf(line, sizeof line,
                "203.0.113.%llu - - [12/Dec/2026:16:46:01 +0000] \"GET /blog/2026/12/post-%08llu "
                "HTTP/1.1\" 200 %llu \"https://tail.example.com/blog/\" \"Mozilla/5.0 (X11; Linux "
                "x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\"\n",
                static_cast<unsigned long long>(seq % 250 + 1), static_cast<unsigned long long>(seq),
                static_cast<unsigned long long>(1000 + seq % 50000));
  return line;
}

std::uint64_t sequence_of(const std::string& line) {
  const auto at = line.find("post-");
  if (at == std::string::npos) return kNoTotal;
  return std::strtoull(line.c_str() + at + 5, nullptr, 10);
}

struct Stream {
  std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
  std::atomic<std::uint64_t> lines{0};
  std::uint64_t out_of_order = 0;
  std::uint64_t notices = 0;
  std::string ended;  // an error item, or the status when the stream ended early
  std::thread reader;
};

struct Tail {
  pid_t pid = -1;
  int out = -1;
  std::atomic<std::uint64_t> lines{0};
  std::thread reader;
};

void start_tail(Tail& tail) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  const char* argv[] = {"/usr/bin/tail", "-F", "-n", "0", kLog.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  tail.pid = pid;
  tail.out = fds[0];
  tail.reader = std::thread([&tail] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(tail.out, buffer, sizeof buffer)) > 0) {
      tail.lines += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!qorin::test::in_sandbox()) die("runs only in the sandbox (scripts/bench tail)");
  int seconds = 20;
  int rate_kib = 300;
  int readers = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (opt == "--seconds") seconds = value;
    else if (opt == "--rate") rate_kib = value;
    else if (opt == "--readers") readers = value;
    else die("unknown option " + opt);
  }

  fs::create_directories(kLogDir);
  fs::permissions("/var/log/qorin", fs::perms(0755));
  { std::ofstream(kLog, std::ios::trunc); }
  const int log = ::open(kLog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0) die("cannot open " + kLog);

  qorin::e2e::TempDir dir;
  const std::string socket = dir.file("agent.sock");
  auto agent = qorin::e2e::AgentProcess::start(qorin::e2e::agent_binary(), {"--socket", socket},
                                               {"NO_COLOR=1"});
  if (!agent->wait_listening()) die("the agent did not start");
  auto stub = v1::SitesService::NewStub(qorin::e2e::connect(socket));

  std::atomic<std::uint64_t> total{kNoTotal};
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < readers; ++i) {
    streams.push_back(std::make_unique<Stream>());
    Stream& s = *streams.back();
    s.reader = std::thread([&s, &stub, &total] {
      v1::TailSiteLogRequest request;
      request.set_account_username(kAccount);
      request.set_domain(kDomain);
      request.set_kind(1);
      request.set_history_lines(0);
      auto reader = stub->TailSiteLog(s.ctx.get(), request);
      v1::TailSiteLogResponse item;
      std::uint64_t expected = 0;
      while (reader->Read(&item)) {
        if (item.has_error()) {
          s.ended = item.error().message();
          continue;
        }
        const std::string& line = item.log_line().line();
        if (line.rfind("[qorin] skipped", 0) == 0) {
          ++s.notices;
          continue;
        }
        const std::uint64_t seq = sequence_of(line);
        if (seq != expected) ++s.out_of_order;
        expected = seq + 1;
        if (++s.lines == total.load()) break;
      }
      s.ctx->TryCancel();
      while (reader->Read(&item)) {
      }
      const grpc::Status status = reader->Finish();
      if (s.lines != total.load() && s.ended.empty()) s.ended = "status " + status.error_message();
    });
  }
  std::vector<std::unique_ptr<Tail>> tails;
  for (int i = 0; i < readers; ++i) {
    tails.push_back(std::make_unique<Tail>());
    start_tail(*tails.back());
  }
  // Both kinds of reader have opened the empty log before the first line.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const double agent_before = cpu_seconds(agent->pid());
  std::vector<double> tails_before;
  for (const auto& t : tails) tails_before.push_back(thread_cpu_seconds(t->pid));
  const auto start = Clock::now();
  const double rate = rate_kib * 1024.0;
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= seconds) break;
    std::string batch;
    while (static_cast<double>(bytes + batch.size()) < rate * elapsed) batch += log_line(seq++);
    if (!batch.empty() && ::write(log, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) {
      die("a write to the log failed");
    }
    bytes += batch.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  total = seq;
  const double fed = std::chrono::duration<double>(Clock::now() - start).count();

  // Every reader has every line, or 30 s have passed since the feed ended.
  const auto patience = Clock::now() + std::chrono::seconds(30);
  auto all_read = [&] {
    for (const auto& s : streams) {
      if (s->lines.load() != seq) return false;
    }
    for (const auto& t : tails) {
      if (t->lines.load() != seq) return false;
    }
    return true;
  };
  while (!all_read() && Clock::now() < patience) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double agent_cpu = cpu_seconds(agent->pid()) - agent_before;
  double tails_cpu = 0;
  for (std::size_t i = 0; i < tails.size(); ++i) tails_cpu += thread_cpu_seconds(tails[i]->pid) - tails_before[i];
  const double window = std::chrono::duration<double>(Clock::now() - start).count();

  for (auto& s : streams) s->ctx->TryCancel();
  for (auto& s : streams) s->reader.join();
  for (auto& t : tails) {
    ::kill(t->pid, SIGTERM);
    ::waitpid(t->pid, nullptr, 0);
    t->reader.join();
    ::close(t->out);
  }
  agent->signal(SIGTERM);
  agent->wait();

  int streams_whole = 0, tails_whole = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = *streams[i];
    if (s.lines == seq && s.out_of_order == 0 && s.notices == 0) {
      ++streams_whole;
    } else {
      std::printf("stream %zu: %llu of %llu lines, %llu out of order, %llu skip notices%s%s\n", i,
                  static_cast<unsigned long long>(s.lines.load()), static_cast<unsigned long long>(seq),
                  static_cast<unsigned long long>(s.out_of_order),
                  static_cast<unsigned long long>(s.notices), s.ended.empty() ? "" : ", ended: ",
                  s.ended.c_str());
    }
  }
  for (const auto& t : tails) tails_whole += t->lines == seq ? 1 : 0;
  std::printf("fed %llu lines (%llu bytes, %.0f bytes a line) in %.1f s; measured over %.1f s\n",
              static_cast<unsigned long long>(seq), static_cast<unsigned long long>(bytes),
              static_cast<double>(bytes) / static_cast<double>(seq), fed, window);
  std::printf("TailSiteLog x%d: %d delivered every line in order; daemon CPU %.3f s\n", readers,
              streams_whole, agent_cpu);
  std::printf("tail -F -n 0 x%d: %d delivered every line; CPU %.3f s\n", readers, tails_whole,
              tails_cpu);
  std::printf("ratio tail_cpu = %.2f\n", agent_cpu / tails_cpu);
  return streams_whole == readers && tails_whole == readers ? 0 : 1;
}

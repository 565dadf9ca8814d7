// Benchmark of the FTPS daemon operations, called directly (no socket), in
// the sandbox with the systemctl stand-in's hook playing the unit:
//  - get_ftps_status of a running daemon against the same three reads done
//    by hand in the same run (systemctl is-active, the greeting on port 21,
//    the configuration file);
//  - an enable that changes the file against the by-hand sequence of what
//    it must do at least: a candidate vsftpd held 1.5 s then killed, the
//    file written, the unit restarted, the greeting awaited.
// Rounds of the two sides alternate, so drift of the machine hits both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "ops/ftps/ftps.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/ftps/vsftpd_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qorin::ops::ftps;
using namespace qorin::ops::ftps::testing;

constexpr int kStatusRounds = 200;
constexpr int kEnableRounds = 6;
const std::string kConfig = "/etc/qorin/vsftpd/vsftpd.conf";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

FtpsConfiguration configuration(std::uint32_t max_clients) {
  return FtpsConfiguration{*qorin::core::validation::Domain::parse("ftp.example.com"),
                           std::nullopt, max_clients, 40000, 40100};
}

// The greeting on 127.0.0.1:21, read by hand.
bool greets() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(21);
  char buffer[256];
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::read(fd, buffer, sizeof buffer) >= 3 && std::string_view(buffer, 3) == "220";
  ::close(fd);
  return ok;
}

bool systemctl(const std::string& verb) {
  auto o = qorin::core::process::spawn_argv("/usr/bin/systemctl", {verb, "qorin-ftps.service"});
  return o && o->exit_status == 0;
}

bool status_by_hand() {
  const bool active = systemctl("is-active");
  const bool answering = greets();
  const std::string text = slurp(kConfig);
  return active && answering && !text.empty();
}

bool enable_by_hand(const std::string& text) {
  const std::string candidate = "/run/qorin/scratch/.bench-candidate";
  put(candidate, text, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/sbin/vsftpd", "vsftpd", candidate.c_str(), "-obackground=NO", "-olisten=YES",
            "-olisten_ipv6=NO", "-olisten_address=127.0.0.1", "-olisten_port=2121",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove(candidate);
  put(kConfig + ".tmp", text, 0600);
  std::filesystem::rename(kConfig + ".tmp", kConfig);
  if (!systemctl("restart")) return false;
  const auto restarted = Clock::now();
  while (!greets()) {
    if (Clock::now() - restarted > std::chrono::seconds(2)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace

int main() {
  install_like_the_installer();
  make_certificate("ftp.example.com");
  install_unit_hook();
  std::filesystem::create_directories("/run/qorin/scratch");
  const qorin::distro::DebianAdapter adapter;
  const ProcessFtpsHost host;

  auto enabled = enable_ftps(host, adapter, configuration(50));
  if (!enabled || !enabled->answering) {
    std::fprintf(stderr, "the first enable failed: %s\n",
                 enabled ? "not answering" : enabled.error().message().c_str());
    return 1;
  }

  double ours_ms = 0;
  double hand_ms = 0;
  for (int i = 0; i < kStatusRounds; ++i) {
    auto start = Clock::now();
    auto state = get_ftps_status(host, adapter, std::nullopt);
    ours_ms += ms_since(start);
    if (!state || !state->answering) return 1;
    start = Clock::now();
    if (!status_by_hand()) return 1;
    hand_ms += ms_since(start);
  }
  std::printf("get_ftps_status: %d reads in %.1f ms (%.3f ms each)\n", kStatusRounds, ours_ms,
              ours_ms / kStatusRounds);
  std::printf("by hand (is-active, greeting, file): %d reads in %.1f ms (%.3f ms each)\n",
              kStatusRounds, hand_ms, hand_ms / kStatusRounds);
  const double status_ratio = ours_ms / hand_ms;

  double enable_ms = 0;
  double by_hand_ms = 0;
  for (int i = 0; i < kEnableRounds; ++i) {
    auto start = Clock::now();
    auto state = enable_ftps(host, adapter, configuration(static_cast<std::uint32_t>(51 + i)));
    enable_ms += ms_since(start);
    if (!state || !state->answering) {
      std::fprintf(stderr, "enable %d failed\n", i);
      return 1;
    }
    // The by-hand side writes a changed text too.
    std::string text = slurp(kConfig);
    text += "# round " + std::to_string(i) + "\n";
    start = Clock::now();
    if (!enable_by_hand(text)) {
      std::fprintf(stderr, "the by-hand enable %d failed\n", i);
      return 1;
    }
    by_hand_ms += ms_since(start);
  }
  std::printf("enable_ftps (changed file): %d in %.1f ms (%.1f ms each)\n", kEnableRounds,
              enable_ms, enable_ms / kEnableRounds);
  std::printf("by hand (candidate 1.5 s, write, restart, greeting): %d in %.1f ms (%.1f ms each)\n",
              kEnableRounds, by_hand_ms, by_hand_ms / kEnableRounds);
  (void)systemctl("stop");
  std::printf("ratio ftps_status = %.3f\n", status_ratio);
  std::printf("ratio ftps_enable = %.3f\n", enable_ms / by_hand_ms);
  return 0;
}

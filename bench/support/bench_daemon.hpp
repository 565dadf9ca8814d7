// The real daemon for benchmarks that measure it over its socket: started on
// a socket of the benchmark's choosing, waited for until it logs that it
// listens, its log drained to standard error from then on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qorin::bench {

struct BenchDaemon {
  pid_t pid = -1;
  std::string socket;
};

[[noreturn]] inline void daemon_failed(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// `environment` is set in the daemon only (QORIN_AGENT_LOG, for one: a
// filter must leave qorin_agent::server at info, or "agent listening" is
// never seen).
inline BenchDaemon start_bench_daemon(
    std::string socket, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  BenchDaemon d;
  d.socket = std::move(socket);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) daemon_failed("pipe");
  const std::string agent = std::string(QORIN_BINARY_DIR) + "/src/agent/qorin-agent";
  d.pid = fork();
  if (d.pid < 0) daemon_failed("fork");
  if (d.pid == 0) {
    dup2(fds[1], 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setenv("NO_COLOR", "1", 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    execl(agent.c_str(), agent.c_str(), "--socket", d.socket.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string seen;
  char b[4096];
  while (seen.find("agent listening") == std::string::npos) {
    ssize_t n = read(fds[0], b, sizeof b);
    if (n <= 0) daemon_failed("the daemon did not start: " + seen);
    seen.append(b, static_cast<std::size_t>(n));
  }
  // Keep draining, so the daemon never blocks on a full pipe; its warnings
  // show on standard error.
  std::thread([fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<std::size_t>(n), stderr);
  }).detach();
  return d;
}

}  // namespace qorin::bench

// Measures one spawn of /bin/true through spawn_argv (pipes for output and
// error drained, null input, fixed environment, wait), without and with a
// time limit (a process group and a pidfd more), against posix_spawn of the
// same program and waitpid. Rounds alternate; the figure of each side is the
// median of its rounds' mean time per spawn.
//
// Usage: bench_spawn [SPAWNS_PER_ROUND]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/process/spawn.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double round_ours(int spawns, bool limited) {
  const auto start = Clock::now();
  for (int i = 0; i < spawns; ++i) {
    auto outcome = limited ? qorin::core::process::spawn_argv("/bin/true", {},
                                                            qorin::core::process::PROGRAM_TIME_LIMIT)
                           : qorin::core::process::spawn_argv("/bin/true", {});
    if (!outcome || outcome->exit_status != 0) {
      std::fprintf(stderr, "spawn_argv failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / spawns;
}

double round_baseline(int spawns) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char env_lc[] = "LC_ALL=C";
  char* envp[] = {env_path, env_lc, nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < spawns; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) std::exit(1);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / spawns;
}

}  // namespace

int main(int argc, char** argv) {
  const int spawns = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = 7;
  round_ours(20, false);
  round_ours(20, true);
  round_baseline(20);
  std::vector<double> ours, limited, baseline;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(round_ours(spawns, false));
    limited.push_back(round_ours(spawns, true));
    baseline.push_back(round_baseline(spawns));
  }
  const double o = median(ours);
  const double l = median(limited);
  const double b = median(baseline);
  std::printf("spawn_argv /bin/true:            median %.1f us per spawn (%d rounds of %d)\n", o,
              rounds, spawns);
  std::printf("spawn_argv /bin/true, limited:   median %.1f us per spawn (%d rounds of %d)\n", l,
              rounds, spawns);
  std::printf("posix_spawn + waitpid /bin/true: median %.1f us per spawn (%d rounds of %d)\n", b,
              rounds, spawns);
  std::printf("ratio spawn = %.3f\n", o / b);
  std::printf("ratio spawn_limited = %.3f\n", l / b);
  return 0;
}

// Measures directory_size on a generated tree of 120,000 files against
// `du -sb` on the same tree, both warm, median of several alternating runs.
//
// Usage: bench_walk [FILES]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/tree_size.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and takes the middle element: index 4 of the nine runs. The vector must not
// be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A tree shaped like a hosting account's: a few top directories, nested
// directories of varying depth, files of varying (sparse) size.
std::uint64_t generate(const fs::path& root, int files) {
  // Sums file lengths only; directories add nothing, and main holds directory_size to exactly this
  // figure.
  std::uint64_t total = 0;
  const int per_dir = 50;
  for (int i = 0; i < files; ++i) {
    // Fifty consecutive files share a directory. File 12345 has index 246, so it lands in
    // site6/d30/e246. The last part carries the whole index, so directories never coincide even
    // where the first two parts repeat.
    const int dir_index = i / per_dir;
    fs::path dir = root / ("site" + std::to_string(dir_index % 8)) /
                   ("d" + std::to_string(dir_index / 8 % 40)) / ("e" + std::to_string(dir_index));
    // Only the first file of each group creates the directory; the other 49 rely on the files
    // being made in order.
    if (i % per_dir == 0) fs::create_directories(dir);
    fs::path file = dir / ("f" + std::to_string(i) + ".php");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    // Spreads the lengths over 0 to 19,999 without a random generator, so they are the same on
    // every run: file 3 gets 23757 % 20000 = 3757 bytes.
    const off_t size = (i * 7919) % 20000;
    // Sets the length without writing data, so a large tree is generated quickly and takes little
    // disk space.
    if (::ftruncate(fd, size) != 0) std::exit(1);
    ::close(fd);
    total += static_cast<std::uint64_t>(size);
  }
  return total;
}

// Times du from just before the spawn until it has been reaped, so process start and exit count
// towards its figure. Any failure ends the benchmark, as a partial walk would give a misleading
// time.
double run_du(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards du's total; only its time and exit status are used.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = root.string();
  // The argument vector takes pointers to mutable char, hence arrays instead of string literals.
  char du[] = "du";
  char sb[] = "-sb";
  char* argv[] = {du, sb, path.data(), nullptr};
  // The child gets just these two variables, so the caller's locale and du settings cannot
  // influence the measured run.
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char env_lc[] = "LC_ALL=C";
  char* envp[] = {env_path, env_lc, nullptr};
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "du", &actions, nullptr, argv, envp) != 0) {
    std::perror("du");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Read before the cleanup and the status check, so neither is timed.
  const double elapsed = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "du failed\n");
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 120000;
  const int runs = 9;
  // mkdtemp replaces the trailing X characters in place, so it needs a writable string that
  // outlives the call.
  std::string tmpl = (fs::temp_directory_path() / "qorin-bench-walk-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());

  const auto gen_start = Clock::now();
  const std::uint64_t expected = generate(root, files);
  std::printf("tree: %d files in %s, generated in %.0f ms\n", files, root.c_str(), ms_since(gen_start));

  // Warm the caches for both.
  const std::uint64_t measured = qorin::core::fs::directory_size(root.string());
  // The returned time is dropped: this run only brings the tree into the caches.
  run_du(root);
  // A wrong total makes the timing meaningless, so it is checked before any measured run.
  if (measured != expected) {
    std::fprintf(stderr, "directory_size gave %llu, expected %llu\n",
                 static_cast<unsigned long long>(measured), static_cast<unsigned long long>(expected));
    return 1;
  }

  std::vector<double> ours, du;
  for (int r = 0; r < runs; ++r) {
    // Both sides run in every round, so a slow drift of the machine affects both medians alike.
    auto start = Clock::now();
    const std::uint64_t got = qorin::core::fs::directory_size(root.string());
    ours.push_back(ms_since(start));
    if (got != expected) return 1;
    du.push_back(run_du(root));
  }
  fs::remove_all(root);

  const double ours_ms = median(ours);
  const double du_ms = median(du);
  std::printf("directory_size: median %.2f ms over %d runs (%llu bytes)\n", ours_ms, runs,
              static_cast<unsigned long long>(expected));
  std::printf("du -sb:         median %.2f ms over %d runs\n", du_ms, runs);
  // Below 1 means directory_size was faster: 50 ms against 100 ms prints 0.500.
  std::printf("ratio walk = %.3f\n", ours_ms / du_ms);
  return 0;
}

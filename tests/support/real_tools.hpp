// For the tests that drive the real account tools inside the sandbox: run a
// shell line that must succeed, read a command's output or a file, and count
// the processes of a uid by reading /proc, as pkill sees them.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/read_back.hpp"

namespace qorin::test::tools {

inline void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Processes whose real uid is `uid` (in decimal), zombies included (as pkill
// counts them).
inline int processes_of(const std::string& uid) {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (dirent* e = ::readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::istringstream status(slurp(std::string("/proc/") + e->d_name + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream fields(line.substr(4));
        std::string real;
        fields >> real;
        n += real == uid;
        break;
      }
    }
  }
  return n;
}

// Waits until `uid` runs exactly `want` processes, a minute at most (a
// loaded machine is slow to start and reap them).
inline bool settles_at(const std::string& uid, int want) {
  return eventually([&] { return processes_of(uid) == want; }, std::chrono::minutes(1),
                    std::chrono::milliseconds(10));
}

}  // namespace qorin::test::tools

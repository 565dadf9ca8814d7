// Reading the host the way its users see it: the output of a command, and
// the processes running under an account's uid.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_services/daemon.hpp"
#include "support/eventually.hpp"

namespace qorin::e2e {

// Standard output of a shell command, and its exit status.
struct Ran {
  int status = -1;
  std::string out;
};

inline Ran capture(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::uint32_t uid_of(const std::string& name) {
  return static_cast<std::uint32_t>(std::stoul(trimmed(capture("id -u " + name).out)));
}

// Starts `script` in the background under `uid` and its group, as one of the
// account's own processes.
inline void run_as(std::uint32_t uid, const std::string& script) {
  const std::string id = std::to_string(uid);
  ASSERT_EQ(sh("setpriv --reuid " + id + " --regid " + id + " --clear-groups -- sh -c '" + script +
               "' >/dev/null 2>&1 &"),
            0);
}

// Processes whose real uid is `uid`, zombies included.
inline int processes_of(std::uint32_t uid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::istringstream status(read_file(e.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream fields(line.substr(4));
        std::uint32_t real = 0;
        fields >> real;
        n += real == uid;
        break;
      }
    }
  }
  return n;
}

// Whether `f` holds within ten seconds, asked every 10 ms.
template <class F>
bool eventually(F f) {
  return test::eventually(f, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

}  // namespace qorin::e2e

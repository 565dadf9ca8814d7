// Reading the host the way its users see it, for the end-to-end tests that
// start processes under an account's uid.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_services/daemon.hpp"

namespace qorin::e2e {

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
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qorin::e2e

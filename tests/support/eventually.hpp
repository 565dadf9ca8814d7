// Polling for something a test waits on (a process that ends, a reload that
// is served), with bounded waits instead of fixed sleeps.
#pragma once

#include <chrono>
#include <thread>

namespace qorin::test {

// Whether `probe` holds within `within`, asked every `every` and once more
// at the end.
template <class Probe>
bool eventually(Probe probe, std::chrono::milliseconds within, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(every);
  }
  return probe();
}

}  // namespace qorin::test

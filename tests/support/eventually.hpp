// Polling for something a test waits on (a process that ends, a reload that
// is served), with bounded waits instead of fixed sleeps.
#pragma once

#include <algorithm>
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

// The same for a probe that starts a process (a database client, a shell),
// each run of which costs tens of milliseconds of CPU: asked at once, then
// after pauses that start at `first` and grow to an eighth of the time
// waited so far, at most `longest`, and once more at the end. A long wait
// then costs a few probes a second rather than dozens, and a state is
// still seen soon after it holds: within an eighth of the wait so far.
template <class Probe>
bool eventually_costly(Probe probe, std::chrono::milliseconds within,
                       std::chrono::milliseconds first = std::chrono::milliseconds(50),
                       std::chrono::milliseconds longest = std::chrono::milliseconds(250)) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + within;
  for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
    if (probe()) return true;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(std::clamp(waited / 8, first, longest));
  }
  return probe();
}

}  // namespace qorin::test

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

// eventually() for a probe that starts a process each time (a database
// client, a shell): asked at once, then after 20 ms, and from then on after
// an eighth of the time waited so far, at most every 250 ms. A state that
// comes soon is still seen soon, and a long wait costs a few probes a
// second instead of a process every poll interval.
template <class Probe>
bool eventually_thinned(Probe probe, std::chrono::milliseconds within) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto deadline = start + within;
  while (steady_clock::now() < deadline) {
    if (probe()) return true;
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
    std::this_thread::sleep_for(std::clamp(waited / 8, milliseconds(20), milliseconds(250)));
  }
  return probe();
}

}  // namespace qorin::test

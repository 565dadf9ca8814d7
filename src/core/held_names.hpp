// Process-wide locks keyed by name: a set of the names held right now, so
// it never grows with the number of names ever locked. An area keeps one
// HeldNames of its own (its domains, its database names) and guards each
// operation with a HeldNamesGuard over the names it works on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qorin::core {

class HeldNames {
 public:
  // Waits until none of `names` is held, then takes them all at once, so
  // two takers of overlapping sets cannot deadlock whatever their order.
  void take(const std::vector<std::string>& names);
  void release(const std::vector<std::string>& names);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

// Holds its names in `registry` from construction to destruction.
class HeldNamesGuard {
 public:
  HeldNamesGuard(HeldNames& registry, std::vector<std::string> names);
  ~HeldNamesGuard();
  HeldNamesGuard(const HeldNamesGuard&) = delete;
  HeldNamesGuard& operator=(const HeldNamesGuard&) = delete;

 private:
  HeldNames* registry_;
  std::vector<std::string> names_;
};

}  // namespace qorin::core

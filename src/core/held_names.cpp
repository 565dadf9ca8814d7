/*
 * Blocks a caller until its whole set of names is free, then records the set in one step; the
 * guard takes in its constructor and releases in its destructor.
 */
#include "core/held_names.hpp"

#include <algorithm>

namespace qorin::core {

void HeldNames::take(const std::vector<std::string>& names) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] {
    return std::none_of(names.begin(), names.end(), [&](const std::string& n) { return held_.contains(n); });
  });
  held_.insert(names.begin(), names.end());
}

void HeldNames::release(const std::vector<std::string>& names) {
  {
    const std::lock_guard lock(mutex_);
    for (const auto& n : names) held_.erase(n);
  }
  // Waiters want different sets, so waking just one could choose a thread that is still blocked.
  released_.notify_all();
}

HeldNamesGuard::HeldNamesGuard(HeldNames& registry, std::vector<std::string> names)
    : registry_(&registry), names_(std::move(names)) {
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  registry_->take(names_);
}

HeldNamesGuard::~HeldNamesGuard() { registry_->release(names_); }

}  // namespace qorin::core

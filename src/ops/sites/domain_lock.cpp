#include "ops/sites/domain_lock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace qorin::ops::sites {
namespace {

// Only the names held right now are kept, so the set never grows with the
// number of sites ever created.
struct HeldDomains {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
};

HeldDomains& held_domains() {
  static HeldDomains* held = new HeldDomains;  // never destroyed: used until exit
  return *held;
}

}  // namespace

DomainLockGuard::DomainLockGuard(std::string domain)
    : DomainLockGuard(std::vector<std::string>{std::move(domain)}) {}

DomainLockGuard::DomainLockGuard(std::vector<std::string> names) : names_(std::move(names)) {
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  HeldDomains& h = held_domains();
  std::unique_lock lock(h.mutex);
  h.released.wait(lock, [&] {
    return std::none_of(names_.begin(), names_.end(),
                        [&](const std::string& n) { return h.held.contains(n); });
  });
  h.held.insert(names_.begin(), names_.end());
}

DomainLockGuard::~DomainLockGuard() {
  HeldDomains& h = held_domains();
  {
    std::lock_guard lock(h.mutex);
    for (const auto& n : names_) h.held.erase(n);
  }
  h.released.notify_all();
}

}  // namespace qorin::ops::sites

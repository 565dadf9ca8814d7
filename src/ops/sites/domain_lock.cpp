#include "ops/sites/domain_lock.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

namespace qorin::ops::sites {
namespace {

// Only the domains held right now are kept, so the set never grows with
// the number of sites ever created.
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

DomainLockGuard::DomainLockGuard(std::string domain) : domain_(std::move(domain)) {
  HeldDomains& h = held_domains();
  std::unique_lock lock(h.mutex);
  h.released.wait(lock, [&] { return !h.held.contains(domain_); });
  h.held.insert(domain_);
}

DomainLockGuard::~DomainLockGuard() {
  HeldDomains& h = held_domains();
  {
    std::lock_guard lock(h.mutex);
    h.held.erase(domain_);
  }
  h.released.notify_all();
}

}  // namespace qorin::ops::sites

/*
 * Both constructors use one process-wide set of held names, so a single-domain guard and a
 * many-name guard exclude each other when their names overlap.
 */
#include "ops/sites/domain_lock.hpp"

namespace qorin::ops::sites {
namespace {

core::HeldNames& held_domains() {
  static core::HeldNames* held = new core::HeldNames;  // never destroyed: used until exit
  return *held;
}

}  // namespace

DomainLockGuard::DomainLockGuard(std::string domain)
    : DomainLockGuard(std::vector<std::string>{std::move(domain)}) {}

DomainLockGuard::DomainLockGuard(std::vector<std::string> names) : guard_(held_domains(), std::move(names)) {}

}  // namespace qorin::ops::sites

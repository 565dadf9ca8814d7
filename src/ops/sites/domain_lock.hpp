// The process-wide per-domain lock of site creation: without it two
// creations of one domain could both find no vhost and both write one, the
// later replacing the other. Lock order: domain lock, account lock,
// CONFIG_WRITES.
#pragma once

#include <memory>
#include <string>

namespace qorin::ops::sites {

class DomainLockGuard {
 public:
  explicit DomainLockGuard(std::string domain);  // waits for the domain
  ~DomainLockGuard();
  DomainLockGuard(const DomainLockGuard&) = delete;
  DomainLockGuard& operator=(const DomainLockGuard&) = delete;

 private:
  std::string domain_;
};

}  // namespace qorin::ops::sites

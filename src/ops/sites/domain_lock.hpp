// The process-wide per-domain lock of the site and certificate operations:
// without it two creations of one domain could both find no vhost and both
// write one, and an operation that read a vhost could write it back over a
// suspension answered meanwhile. Every operation on a site holds the lock
// of its domain from its first read to its last write; one that writes the
// site's aliases into a vhost holds the locks of all its names, taken at
// once, so two operations naming one alias cannot both find it free. Lock
// order: domain lock, account lock, CONFIG_WRITES.
#pragma once

#include <string>
#include <vector>

#include "core/held_names.hpp"

namespace qorin::ops::sites {

class DomainLockGuard {
 public:
  explicit DomainLockGuard(std::string domain);  // waits for the domain
  // Waits until none of the names is held, then takes them all at once, so
  // two guards over overlapping sets cannot deadlock whatever their order.
  explicit DomainLockGuard(std::vector<std::string> names);
  DomainLockGuard(const DomainLockGuard&) = delete;
  DomainLockGuard& operator=(const DomainLockGuard&) = delete;

 private:
  core::HeldNamesGuard guard_;
};

}  // namespace qorin::ops::sites

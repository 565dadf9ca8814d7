/*
 * Claims live in one process-wide set of id strings: claim_backup_id inserts under the mutex, and
 * release, reached from the destructor and from move assignment, erases under the same mutex.
 */
#include "ops/backup/backup_id_claims.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace qorin::ops::backup {

namespace {

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}

std::set<std::string>& claimed() {
  static std::set<std::string> ids;
  return ids;
}

}  // namespace

// Clearing held_ in the source makes its later release return early, so the id is erased once, by
// the new holder.
BackupIdClaim::BackupIdClaim(BackupIdClaim&& other) noexcept
    : id_(std::move(other.id_)), held_(std::exchange(other.held_, false)) {}

BackupIdClaim& BackupIdClaim::operator=(BackupIdClaim&& other) noexcept {
  if (this != &other) {
    // Without this the id held until now would stay in the set, and later claims of it would be
    // refused.
    release();
    id_ = std::move(other.id_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

BackupIdClaim::~BackupIdClaim() { release(); }

void BackupIdClaim::release() noexcept {
  if (!held_) return;
  held_ = false;
  std::lock_guard lock(claims_mutex());
  claimed().erase(id_);
}

std::optional<BackupIdClaim> claim_backup_id(const core::validation::BackupId& id) {
  std::lock_guard lock(claims_mutex());
  if (!claimed().insert(id.str()).second) return std::nullopt;
  return BackupIdClaim(id.str());
}

}  // namespace qorin::ops::backup

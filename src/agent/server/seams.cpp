// Start-up steps of areas that plug into `serve` at their fixed place. A step
// whose area is not built yet does nothing and logs nothing.
#include "agent/server/serve.hpp"
#include "core/log.hpp"
#include "ops/backup/real_executable_lookup.hpp"
#include "ops/backup/verify_backup_binaries.hpp"

namespace qorin::agent::server::seams {

void recover_restores() {}

void reconcile_web_tree(const distro::DistroAdapter&) {}

void reconcile_php_pool_trees(const distro::DistroAdapter&) {}

void verify_backup_binaries(const distro::DistroAdapter& adapter) {
  auto checked = ops::backup::verify_backup_binaries(adapter, ops::backup::RealExecutableLookup{});
  if (!checked) {
    log::warn(kTarget, "a backup dependency is missing; scheduled backups will fail until it is restored",
              {{"error", checked.error().to_string()}});
  }
}

}  // namespace qorin::agent::server::seams

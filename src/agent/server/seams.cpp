// Start-up steps of areas that plug into `serve` at their fixed place. A step
// whose area is not built yet does nothing and logs nothing.
#include "agent/server/serve.hpp"

namespace qorin::agent::server::seams {

void recover_restores() {}

void reconcile_web_tree(const distro::DistroAdapter&) {}

void reconcile_php_pool_trees(const distro::DistroAdapter&) {}

void verify_backup_binaries(const distro::DistroAdapter&) {}

}  // namespace qorin::agent::server::seams

// The daemon proper: start-up in its fixed order, then serving until a stop
// signal and its drain end it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/error/startup_error.hpp"
#include "agent/server/routes.hpp"
#include "agent/shutdown/stop_budget.hpp"
#include "agent/shutdown/stop_signals.hpp"
#include "core/result.hpp"
#include "distro/distro.hpp"

namespace qorin::ops::backup {
class ReloadRetry;
}

namespace qorin::agent::server {

inline constexpr const char* kTarget = "qorin_agent::server";

struct ServeOptions {
  // Extra routes for test builds of the serving core; the shipped binary has none.
  std::function<void(RouteTable&)> extra_routes;
  std::chrono::milliseconds drain_budget = shutdown::kDrainBudget;
  std::chrono::milliseconds stop_budget = shutdown::kStopBudget;
};

// Builds the services and adds their routes, in registration order. The
// daemon's services sit above the serving core, so the entry hands them in.
using RegisterServices = std::function<void(RouteTable& routes, distro::DistroInfo info,
                                            const distro::DistroAdapter& adapter)>;

core::Result<void, error::StartupError> serve(const std::string& socket,
                                              std::uint32_t allowed_uid,
                                              const RegisterServices& register_services,
                                              const ServeOptions& options = {});

// Start-up steps that belong to other areas. Each is called at its place in
// the sequence and only logs its outcome.
namespace seams {
// Settles interrupted restores (their home swaps) and reaps the backup
// scratch; logs its report. Asks nothing of the database server: the
// databases to load back are left to retry_pending_reloads.
void recover_restores(const distro::DistroAdapter& adapter);
// Starts the reloads that start-up left pending (they wait for the database
// server, which a tenant can hold); they run beside serving until stopped.
std::unique_ptr<ops::backup::ReloadRetry> retry_pending_reloads(const distro::DistroAdapter& adapter);
// Mounts the present home into every active login jail still holding a
// home that was swapped out while the daemon was down (a restore settled by
// recover_restores); logs what it did, and nothing when nothing was stale.
void rebind_stale_jails(const distro::DistroAdapter& adapter);
// Finishes every account deletion that was cut after userdel rewrote the
// password database (its leftovers would otherwise wait for a request that
// may never come); logs how many, and nothing when there were none.
void finish_cut_deletions(const distro::DistroAdapter& adapter);
// Finishes every account creation that was cut during or after useradd
// (the user databases, the home, its group and mode, the quota), so that
// its sites answer without the panel's repeat; logs how many.
void finish_cut_creations(const distro::DistroAdapter& adapter);
// Undoes every certificate write and finishes every certificate removal a
// crash left unfinished, and removes what switches and generations left
// beside the domains' directories; logs what it did, and nothing when
// nothing was left.
void recover_certificate_switches();
// Removes the material of every domain that has no vhost (a deletion cut
// before its purge); logs each domain. Runs once the vhosts on disk are
// final.
void remove_orphaned_certificates();
// Puts back the previous vhost of every vhost change a crash left before
// nginx accepted it (or removes a new one); logs each site, and nothing
// when nothing was left.
void recover_vhost_writes();
// Validates the web tree on disk and reloads the web server onto it; logs the
// outcome, naming the sites of nginx's refusal.
void reconcile_web_tree(const distro::DistroAdapter& adapter);
// The same for the PHP-FPM pool tree of every installed PHP version.
void reconcile_php_pool_trees(const distro::DistroAdapter& adapter);
// Checks that the backup tools are present; a warning only.
void verify_backup_binaries(const distro::DistroAdapter& adapter);
}  // namespace seams

}  // namespace qorin::agent::server

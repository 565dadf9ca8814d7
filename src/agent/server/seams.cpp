// Start-up steps of other areas that `serve` runs at their fixed place. Each
// only logs its outcome: none of them can stop start-up.
#include <filesystem>
#include <set>
#include <type_traits>
#include <variant>

#include "agent/server/accounts_host.hpp"
#include "agent/server/serve.hpp"
#include "core/log.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/backup/real_executable_lookup.hpp"
#include "ops/backup/process_backup_host.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/reload_retry.hpp"
#include "ops/backup/verify_backup_binaries.hpp"
#include "ops/ftps/model/ftps_jail.hpp"
#include "ops/ftps/presented_certificate.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "ops/logins/rebind_account_jails.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/php/reload_pool_trees.hpp"
#include "ops/safe_write/noted_write.hpp"
#include "ops/sites/model/site_paths.hpp"
#include "ops/sites/php_body_limits.hpp"
#include "ops/sites/process_site_host.hpp"
#include "ops/sites/reload_web_server.hpp"
#include "ops/sftp/model/account_jail.hpp"
#include "ops/ssl/material_switch.hpp"
#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/sites_named_by_nginx.hpp"

namespace qorin::agent::server::seams {

void recover_restores(const distro::DistroAdapter& adapter) {
  // The qualifier matters: unqualified, the name would find this function itself. The counts are
  // logged at every start, zeros included, while most steps below stay silent when they had
  // nothing to do.
  const ops::backup::RecoveryReport r = ops::backup::recover_restores(adapter);
  log::info(kTarget, "interrupted restores reconciled and the bulk scratch reaped",
            {{"swaps_completed", std::to_string(r.swaps_completed)},
             {"swaps_rolled_back", std::to_string(r.swaps_rolled_back)},
             {"swaps_already_done", std::to_string(r.swaps_already_done)},
             {"swaps_abandoned", std::to_string(r.swaps_abandoned)},
             {"refused", std::to_string(r.refused)},
             {"unmarked_left", std::to_string(r.unmarked_left)},
             {"rollback_sets_kept", std::to_string(r.rollback_sets_kept)},
             {"scratch_entries_removed", std::to_string(r.scratch_entries_removed)},
             {"databases_reloaded", std::to_string(r.databases_reloaded)},
             {"reloads_pending", std::to_string(r.reloads_pending)}});
}

// Logs nothing itself: it builds the retry object over a new backup host and hands sole ownership
// to the caller. A caller that drops the result destroys the retry at once.
std::unique_ptr<ops::backup::ReloadRetry> retry_pending_reloads(const distro::DistroAdapter& adapter) {
  return std::make_unique<ops::backup::ReloadRetry>(std::make_shared<ops::backup::ProcessBackupHost>(adapter));
}

// One pass covers the SFTP and the FTPS jail bases against the homes under /home. Successes come
// back as account names and failures as unit names, because the unit is what an operator has to
// restart.
void rebind_stale_jails(const distro::DistroAdapter& adapter) {
  const ops::logins::ProcessLoginsHost host;
  const auto done = ops::logins::rebind_stale_jails(
      host, adapter, "/home", {ops::sftp::model::kSftpJailBase, ops::ftps::model::kFtpsJailBase});
  for (const std::string& account : done.accounts) {
    log::info(kTarget,
              "a login jail held a home swapped out while the agent was down; it was mounted again",
              {{"account", account}});
  }
  // A failed unit is only reported. The loop goes on to the next one, so a single jail that cannot
  // be mounted hides none of the others.
  for (const std::string& unit : done.failed_units) {
    log::warn(kTarget,
              "a login jail holds a home swapped out while the agent was down and could not be mounted "
              "again; its logins see the previous home until the unit is restarted",
              {{"unit", unit}});
  }
}

namespace {

// Makes one log field out of a list: {"a", "b"} gives "a,b", a single name gives itself and an
// empty list gives an empty string. The comma is added only once the text holds something, so none
// leads or trails.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

}  // namespace

// The recovery sorts the interrupted changes into undone, completed and failed, and each domain
// gets a line of its own. The level follows the state left behind: a warning where the site ended
// in a settled state, an error where it did not.
void recover_certificate_switches() {
  const ops::ssl::MaterialRecovery r =
      ops::ssl::recover_material_switches(ops::ssl::kCertificateRoot);
  for (const std::string& domain : r.undone) {
    log::warn(kTarget,
              "a certificate change was interrupted while the agent was down; the site's previous "
              "key and certificate were put back",
              {{"site", domain}});
  }
  for (const std::string& domain : r.completed) {
    log::warn(kTarget,
              "a certificate removal was interrupted while the agent was down; it was finished",
              {{"site", domain}});
  }
  for (const std::string& domain : r.failed) {
    log::error(kTarget,
               "a certificate change was interrupted while the agent was down and could be "
               "neither undone nor finished; the site's directory holds what the change put in "
               "place and the previous contents wait beside it",
               {{"site", domain}});
  }
  // Only a count is known for leftovers, not which sites they belonged to, and a start that found
  // none logs nothing.
  if (r.leftovers_removed != 0) {
    log::info(kTarget, "directories left by interrupted certificate changes were removed",
              {{"removed", std::to_string(r.leftovers_removed)}});
  }
}

void remove_orphaned_certificates() {
  // The FTPS daemon's certificate may be laid out for a name no site
  // serves; without it the daemon cannot start and port 21 is refused.
  std::set<std::string> hosts;
  // The name goes into the set of hosts whose material is kept although no vhost exists for them.
  // When no domain can be read the set stays empty, and the vhost directory alone decides what is
  // orphaned.
  if (auto ftps = ops::ftps::read_presented_certificate_domain()) hosts.insert(std::move(*ftps));
  // The call returns the domains it has already removed, so the loop only reports; skipping an
  // entry here would not keep its certificate.
  for (const std::string& domain : ops::ssl::remove_orphaned_material(
           ops::ssl::kCertificateRoot, ops::sites::kVhostDirectory, hosts)) {
    log::warn(kTarget,
              "the key and certificate of a site that no longer exists were removed: its deletion "
              "was interrupted before its certificate was",
              {{"site", domain}});
  }
}

// Works on file names in the vhost directory, unlike the certificate recovery, which reports
// domains; the names are therefore turned into site names before they are logged.
void recover_vhost_writes() {
  const ops::safe_write::NotedRecovery r =
      ops::safe_write::recover_noted_writes(ops::sites::kVhostDirectory);
  // Cuts the vhost suffix off a file name: with a suffix of 5 characters, a matching name of 16
  // gives its first 11. The strict size test comes first because the subtraction would wrap on a
  // shorter name. A name that is just the suffix, or ends differently, is returned whole, so the
  // log field still identifies the file.
  auto site_of = [](const std::string& file) {
    const std::string_view suffix = ops::sites::kVhostSuffix;
    return file.size() > suffix.size() && file.substr(file.size() - suffix.size()) == suffix
               ? file.substr(0, file.size() - suffix.size())
               : file;
  };
  for (const std::string& file : r.undone) {
    log::warn(kTarget,
              "a site's vhost change was interrupted while the agent was down; the vhost nginx "
              "last accepted was put back",
              {{"site", site_of(file)}});
  }
  // An error rather than a warning, because these files keep the content of the interrupted
  // change, whereas those above are back to what was accepted before.
  for (const std::string& file : r.failed) {
    log::error(kTarget,
               "a site's vhost change was interrupted while the agent was down and could not be "
               "undone; the unchecked vhost is in place and the previous one waits beside it",
               {{"site", site_of(file)}});
  }
  if (r.leftovers_removed != 0) {
    log::info(kTarget, "files left beside the vhosts by interrupted changes were removed",
              {{"removed", std::to_string(r.leftovers_removed)}});
  }
}

void finish_cut_deletions(const distro::DistroAdapter& adapter) {
  // The operations object and its host are built for this one call and dropped at the end of the
  // step, so nothing is carried over to finish_cut_creations, which builds its own.
  const ops::accounts::AccountOperations accounts(make_accounts_host(adapter), adapter);
  const std::size_t finished = accounts.finish_cut_deletions();
  // The call reports how many accounts it finished, not which ones. Zero is the ordinary case and
  // is not logged.
  if (finished > 0) {
    log::info(kTarget, "account deletions that were cut short were finished",
              {{"accounts", std::to_string(finished)}});
  }
}

void finish_cut_creations(const distro::DistroAdapter& adapter) {
  // Takes the same adapter as the deletion step but a fresh host, so it works from no state that
  // step held in memory.
  const ops::accounts::AccountOperations accounts(make_accounts_host(adapter), adapter);
  const std::size_t finished = accounts.finish_cut_creations();
  if (finished > 0) {
    log::info(kTarget, "account creations that were cut short were finished",
              {{"accounts", std::to_string(finished)}});
  }
}

namespace {

// PHP vhosts written before each site had its pool's body limit would fall
// to the include's 1 MiB: they get their limit first. A host whose vhost
// directory is not there yet has no vhost to bring.
void bring_php_body_limits(ops::sites::ProcessSiteHost& host, const distro::DistroAdapter& adapter) {
  // The error_code overload does not throw when the path cannot be examined. It then returns
  // false, so such a failure ends this step quietly, just as a missing directory does.
  std::error_code absent;
  if (!std::filesystem::exists(host.vhost_directory, absent)) return;
  // Two different zeros meet here: a failed result is false in the test and gets the warning,
  // while a success holding 0 means no vhost was changed and passes both branches without a line.
  if (auto limits = ops::sites::refresh_every_php_body_limit(host, adapter); !limits) {
    log::warn(kTarget,
              "the PHP sites' vhosts could not be brought to their pools' body limits; those written "
              "before sites had a limit of their own take bodies of at most 1 MiB until they are written "
              "again",
              {{"error", limits.error().message()}});
  } else if (*limits > 0) {
    log::info(kTarget, "PHP sites' vhosts were brought to their pools' body limits",
              {{"vhosts", std::to_string(*limits)}});
  }
}

}  // namespace

void reconcile_web_tree(const distro::DistroAdapter& adapter) {
  ops::sites::ProcessSiteHost host;
  // Must come before the reload, so that vhosts rewritten here are part of the tree the server is
  // reloaded onto; the other way round, they would wait for a later reload. A failure is logged
  // inside and does not hold the reload back.
  bring_php_body_limits(host, adapter);
  auto reloaded = ops::sites::reload_web_server(host, adapter);
  if (reloaded) {
    log::info(kTarget,
              "the web configuration tree on disk validated and the running server was reloaded "
              "onto it. UNOBSERVED HERE: the SFTP and FTPS jail mount units and vsftpd.conf "
              "\u2014 those three trees have no validator that can be run without also acting on "
              "the daemon. The php-fpm pool trees ARE observed, by reconcile_php_pool_trees, one "
              "outcome per installed version");
    return;
  }
  using E = ops::sites::SitesOpError;
  // A reference into `reloaded`, which lives to the end of the function, so both the validation
  // branch and the final warning can read it.
  const E& error = reloaded.error();
  // Validation is told apart from other failures because the fault then lies in the files on disk,
  // which outlasts this run and affects the next restart. Any other error reaches the warning at
  // the end, where the tree itself was accepted.
  if (error.is<E::Validation>()) {
    // The validator's output is used twice: whole, for the operator, and searched for the sites it
    // names, which are joined into one field. That field is empty when the output names no site.
    log::error(kTarget,
               "the web configuration tree on disk is REJECTED by its own validator at startup, "
               "so it was not reloaded. Something wrote this tree without finishing \u2014 a "
               "config write killed between its rename and its validation is the case this check "
               "exists for. The running server is unaffected and will refuse a reload, but it "
               "will FAIL TO START at the next restart or reboot, and every config write on this "
               "host will fail validation until the named file is fixed by hand. Nothing here "
               "can undo it: the previous content is gone with the process that held it",
               {{"stderr", error.text()},
                {"site", joined(ops::ssl::sites_named_by_nginx(error.text()))}});
    return;
  }
  log::warn(kTarget,
            "the web configuration tree validated but the reload did not take; the running "
            "server may still be serving an older configuration than the one on disk",
            {{"error", error.message()}});
}

void reconcile_php_pool_trees(const distro::DistroAdapter& adapter) {
  ops::php::ProcessPhpHost host;
  const auto outcomes = ops::php::reload_pool_trees(adapter, host);
  // Without this line a host with no PHP would log nothing, which could not be told from a step
  // that never ran.
  if (outcomes.empty()) {
    log::info(kTarget,
              "no PHP version is installed, so there is no php-fpm pool tree to validate at this "
              "start");
    return;
  }
  using Status = ops::php::PoolTreeStatus;
  // Each version is reported by itself, so a rejected tree for one neither hides nor changes the
  // outcome of another.
  for (const auto& outcome : outcomes) {
    // The lambda is compiled once for each status type. A type added to the variant lands in the
    // last branch, and so must have a `message` member or the build fails; give it a branch of its
    // own if that wording does not fit.
    std::visit(
        [&](const auto& status) {
          using S = std::decay_t<decltype(status)>;
          // The `if constexpr` is needed: the branches read different members (`stderr_text`,
          // `message`), and a plain `if` would require both on every status type.
          if constexpr (std::is_same_v<S, Status::Reloaded>) {
            log::info(kTarget,
                      "this version's php-fpm pool tree on disk validated and its service was "
                      "reloaded onto it",
                      {{"version", outcome.version}});
          } else if constexpr (std::is_same_v<S, Status::Rejected>) {
            log::error(
                kTarget,
                "this version's php-fpm pool tree on disk is REJECTED by its own validator at "
                "startup, so it was not reloaded. Something wrote this tree without finishing "
                "\u2014 a pool write killed between its rename and its validation is the case "
                "this check exists for. The running php-fpm is unaffected and will refuse a "
                "reload, but it will FAIL TO START at the next restart or reboot, and every site "
                "on this host using this version stops serving when it does. Nothing here can "
                "undo it: the previous pool file is gone with the process that held it",
                {{"version", outcome.version}, {"stderr", status.stderr_text}});
          } else {
            // The message is logged under the same "stderr" key as a rejection's output, so the
            // level and the text, not the field, tell the two cases apart.
            log::warn(kTarget,
                      "this version's php-fpm pool tree validated but the reload did not take; "
                      "its workers may still be serving an older pool than the one on disk",
                      {{"version", outcome.version}, {"stderr", status.message}});
          }
        },
        outcome.status);
  }
}

// Only checks and reports: a missing dependency leaves start-up going, and a complete set logs
// nothing. The lookup is a temporary that lives until the call returns, so the result must not
// refer to it afterwards.
void verify_backup_binaries(const distro::DistroAdapter& adapter) {
  auto checked = ops::backup::verify_backup_binaries(adapter, ops::backup::RealExecutableLookup{});
  if (!checked) {
    log::warn(kTarget,
              "a backup dependency is missing; scheduled backups will fail until it is restored",
              {{"error", checked.error().to_string()}});
  }
}

}  // namespace qorin::agent::server::seams

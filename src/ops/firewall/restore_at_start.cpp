#include "ops/firewall/restore_at_start.hpp"

#include <mutex>

#include "ops/firewall/ensure_bans_table.hpp"
#include "ops/firewall/firewall_lock.hpp"
#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/nft_answers.hpp"

namespace qorin::ops::firewall {

namespace {

// Whether the file exists; a file that cannot be read counts as existing,
// so that its failure is reported rather than taken for a host without it.
bool file_present(const FirewallHost& host, std::string_view path) {
  auto read = host.read_file(std::string(path));
  return !read || read->has_value();
}

constexpr std::string_view kRulesetTable = "qorin";

// Loads the ruleset file over whatever the kernel holds. A table that is
// there may still be the one before the last change: a daemon cut between
// the file's rename and its load left the file (and so ListRules) one
// change ahead. The file's replace idiom makes the load one atomic swap.
void restore_ruleset(const FirewallHost& host, const distro::adapter::DistroAdapter& adapter,
                     FirewallAtStart& report) {
  const std::string nft(adapter.nft_binary());
  auto listed = host.run(nft, {"list", "table", "inet", std::string(kRulesetTable)});
  if (!listed) {
    report.ruleset_failure = std::move(listed).error();
    return;
  }
  const bool missing = listed->exit_status != 0;
  if (missing && !names_missing_object(listed->stderr)) {
    report.ruleset_failure = FirewallError::nft_failed(std::move(listed->stderr));
    return;
  }
  auto loaded = host.run(nft, {"-f", std::string(kRulesetPath)});
  if (!loaded) {
    report.ruleset_failure = std::move(loaded).error();
    return;
  }
  if (loaded->exit_status != 0) {
    report.ruleset_failure = FirewallError::nft_failed(std::move(loaded->stderr));
    return;
  }
  report.ruleset_loaded = missing;
}

// Makes the ban table when the kernel reports it missing.
void restore_bans(const FirewallHost& host, const distro::adapter::DistroAdapter& adapter,
                  FirewallAtStart& report) {
  auto listed = host.run(std::string(adapter.nft_binary()),
                         {"list", "table", "inet", std::string(kBansTable)});
  if (!listed) {
    report.bans_failure = std::move(listed).error();
    return;
  }
  if (listed->exit_status == 0) return;
  auto ensured = ensure_bans_table_under_lock(host, adapter);
  if (!ensured) {
    report.bans_failure = std::move(ensured).error();
    return;
  }
  report.bans_created = true;
}

}  // namespace

FirewallAtStart restore_firewall_at_start(const FirewallHost& host,
                                          const distro::adapter::DistroAdapter& adapter) {
  FirewallAtStart report;
  std::lock_guard<std::mutex> lock(FIREWALL_MUTATIONS);
  const bool ruleset = file_present(host, kRulesetPath);
  const bool bans = file_present(host, kBansPath);
  if (!ruleset && !bans) {
    report.unmanaged = true;
    return report;
  }
  if (ruleset) restore_ruleset(host, adapter, report);
  restore_bans(host, adapter, report);
  return report;
}

}  // namespace qorin::ops::firewall

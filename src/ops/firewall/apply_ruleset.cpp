/*
 * Takes a new firewall file through staging, checking, syncing, renaming and loading, and returns
 * at the first step that fails, discarding the staged file if that happens before the rename.
 */
#include "ops/firewall/apply_ruleset.hpp"

#include "core/text/utf8.hpp"

namespace qorin::ops::firewall {

using core::Err;

FirewallResult<void> apply_ruleset(const FirewallHost& host,
                                   const distro::adapter::DistroAdapter& adapter,
                                   const std::string& target, const std::string& content) {
  const FirewallError staging_failed(FirewallError::Kind::StagingFailed);
  if (!core::text::is_valid_utf8(target)) return Err{staging_failed};
  auto staged = host.stage_file(target, content);
  if (!staged) return Err{std::move(staged).error()};
  const std::string& path = *staged;
  // The host chose this path, so it is checked apart from the target; the file already exists by
  // now and has to be discarded.
  if (!core::text::is_valid_utf8(path)) {
    host.discard_file(path);
    return Err{staging_failed};
  }

  const std::string nft(adapter.nft_binary());
  auto check = host.run(nft, {"--check", "-f", path});
  if (!check) {
    host.discard_file(path);
    return Err{std::move(check).error()};
  }
  if (check->exit_status != 0) {
    host.discard_file(path);
    return Err{FirewallError::rule_refused_by_nft(std::move(check->stderr))};
  }

  // Synced before the rename, since a power loss could otherwise leave the target's name on
  // content that never reached the disk.
  if (auto synced = host.sync_file(path); !synced) {
    host.discard_file(path);
    return Err{std::move(synced).error()};
  }
  if (auto committed = host.commit_file(path, target); !committed) {
    host.discard_file(path);
    return Err{std::move(committed).error()};
  }
  // From here the new file is in place; nothing is removed on failure.
  QORIN_TRY_VOID(host.sync_directory(target));

  // Loads by the target's name, because the rename has taken the staged one away.
  auto load = host.run(nft, {"-f", target});
  if (!load) return Err{std::move(load).error()};
  if (load->exit_status != 0) return Err{FirewallError::nft_failed(std::move(load->stderr))};
  return {};
}

}  // namespace qorin::ops::firewall

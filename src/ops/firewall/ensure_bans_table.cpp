/*
 * Lists the bans table to learn whether it exists, using the exit status and standard error but
 * not the listing itself, and applies a freshly rendered bans file when it is missing.
 */
#include "ops/firewall/ensure_bans_table.hpp"

#include "ops/firewall/apply_ruleset.hpp"
#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/nft_answers.hpp"
#include "ops/firewall/render_commands.hpp"

namespace qorin::ops::firewall {

using core::Err;

FirewallResult<void> ensure_bans_table_under_lock(const FirewallHost& host,
                                                  const distro::adapter::DistroAdapter& adapter) {
  auto listed =
      host.run(std::string(adapter.nft_binary()), {"list", "table", "inet", std::string(kBansTable)});
  if (!listed) return Err{std::move(listed).error()};
  if (listed->exit_status == 0) return {};
  // Applying the file would empty an existing table, so an unclear failure must not count as
  // missing.
  if (!names_missing_object(listed->stderr))
    return Err{FirewallError::nft_failed(std::move(listed->stderr))};
  auto text = render_bans_file();
  if (!text) return Err{FirewallError(FirewallError::Kind::RenderFailed)};
  return apply_ruleset(host, adapter, std::string(kBansPath), *text);
}

}  // namespace qorin::ops::firewall

/*
 * Removes one address from the kernel's ban set with a single nft command and sorts the outcome
 * into success, NotFound or NftFailed.
 */
#include "ops/firewall/unban_address.hpp"

#include <mutex>

#include "ops/firewall/firewall_lock.hpp"
#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/nft_answers.hpp"

namespace qorin::ops::firewall {

using core::Err;

FirewallResult<void> unban_address(const FirewallHost& host,
                                   const distro::adapter::DistroAdapter& adapter,
                                   const core::validation::BanAddress& address) {
  std::lock_guard<std::mutex> lock(FIREWALL_MUTATIONS);
  // ban_set picks the set from the address, and each brace is an argument of its own.
  auto deleted = host.run(std::string(adapter.nft_binary()),
                          {"delete", "element", "inet", std::string(kBansTable),
                           std::string(ban_set(address)), "{", address.to_string(), "}"});
  if (!deleted) return Err{std::move(deleted).error()};
  if (deleted->exit_status == 0) return {};
  // Tested before the general failure, which moves stderr away.
  if (names_missing_object(deleted->stderr)) return Err{FirewallError(FirewallError::Kind::NotFound)};
  return Err{FirewallError::nft_failed(std::move(deleted->stderr))};
}

}  // namespace qorin::ops::firewall

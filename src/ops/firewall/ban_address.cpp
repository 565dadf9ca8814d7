/*
 * Builds one nft command line that bans an address and runs it under the firewall lock. The
 * command is tried before anything is known about the table; only an answer that an object is
 * missing leads to creating the table and a second, last run with the same arguments.
 */
#include "ops/firewall/ban_address.hpp"

#include <mutex>

#include "ops/firewall/ensure_bans_table.hpp"
#include "ops/firewall/firewall_lock.hpp"
#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/nft_answers.hpp"

namespace qorin::ops::firewall {

using core::Err;

// Splits large values into units: 100000000 gives 1157 days, 9 hours, 46 minutes and 40 seconds,
// so "1157d9h46m40s". The minutes can be taken from the whole value because a day is a whole
// number of hours.
std::string nft_duration(std::uint32_t seconds) {
  if (seconds < 100'000'000u) return std::to_string(seconds) + "s";
  const std::uint32_t days = seconds / 86400;
  const std::uint32_t hours = seconds % 86400 / 3600;
  const std::uint32_t minutes = seconds % 3600 / 60;
  return std::to_string(days) + "d" + std::to_string(hours) + "h" + std::to_string(minutes) + "m" +
         std::to_string(seconds % 60) + "s";
}

std::vector<std::string> ban_transaction(const core::validation::BanAddress& address,
                                         std::uint32_t duration_seconds) {
  const std::string set(ban_set(address));
  const std::string text = address.to_string();
  std::vector<std::string> args;
  // Stops after the address and leaves the brace open, so the last add can still put a timeout
  // inside it.
  auto element = [&](const char* verb) {
    for (std::string word : {std::string(verb), std::string("element"), std::string("inet"),
                             std::string(kBansTable), set, std::string("{"), text})
      args.push_back(std::move(word));
  };
  element("add");
  args.insert(args.end(), {"}", ";"});
  element("delete");
  args.insert(args.end(), {"}", ";"});
  element("add");
  if (duration_seconds != 0) args.insert(args.end(), {"timeout", nft_duration(duration_seconds)});
  args.push_back("}");
  return args;
}

FirewallResult<void> ban_address(const FirewallHost& host,
                                 const distro::adapter::DistroAdapter& adapter,
                                 const core::validation::BanAddress& address,
                                 std::uint32_t duration_seconds) {
  std::lock_guard<std::mutex> lock(FIREWALL_MUTATIONS);
  const std::string nft(adapter.nft_binary());
  const std::vector<std::string> args = ban_transaction(address, duration_seconds);
  auto first = host.run(nft, args);
  if (!first) return Err{std::move(first).error()};
  if (first->exit_status == 0) return {};
  if (!names_missing_object(first->stderr))
    return Err{FirewallError::nft_failed(std::move(first->stderr))};

  // The mutex is not recursive and is already held here, so the table is ensured through the
  // function that leaves locking to its caller.
  QORIN_TRY_VOID(ensure_bans_table_under_lock(host, adapter));
  auto again = host.run(nft, args);
  if (!again) return Err{std::move(again).error()};
  if (again->exit_status != 0) return Err{FirewallError::nft_failed(std::move(again->stderr))};
  return {};
}

}  // namespace qorin::ops::firewall

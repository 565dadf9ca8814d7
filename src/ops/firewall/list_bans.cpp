/*
 * Asks nft for the two ban sets and turns its JSON answers into one list of bans. list_bans runs
 * nft once per set through the host, tells a missing set from a real failure, and hands standard
 * output to read_set_listing, which walks the items and gives each element to read_element. Apart
 * from a missing set, the first failure ends the call, so a caller gets the full list or an error.
 */
#include "ops/firewall/list_bans.hpp"

#include <nlohmann/json.hpp>

#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/nft_answers.hpp"

namespace qorin::ops::firewall {
namespace {

using core::Err;
using core::validation::BanAddress;
using nlohmann::json;

const FirewallError kUnreadableBans(FirewallError::Kind::UnreadableNftOutput);

// One element of a set's "elem" array.
FirewallResult<ActiveBan> read_element(const json& element) {
  const json* value = &element;
  std::optional<std::uint64_t> expires;
  if (!element.is_string()) {
    if (!element.is_object()) return Err{kUnreadableBans};
    auto inner = element.find("elem");
    if (inner == element.end() || !inner->is_object()) return Err{kUnreadableBans};
    auto val = inner->find("val");
    if (val == inner->end() || !val->is_string()) return Err{kUnreadableBans};
    value = &*val;
    if (auto e = inner->find("expires"); e != inner->end()) {
      // The parser stores 3600 as unsigned, -5 as signed and 1.5 as a float, so this one test
      // refuses the last two before get could convert them.
      if (!e->is_number_unsigned()) return Err{kUnreadableBans};
      expires = e->get<std::uint64_t>();
    }
  }
  auto address = BanAddress::parse_existing(value->get_ref<const std::string&>());
  if (!address) return Err{kUnreadableBans};
  return ActiveBan{*address, expires};
}

}  // namespace

FirewallResult<std::vector<ActiveBan>> read_set_listing(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which the next line tests,
  // instead of a throw.
  const json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return Err{kUnreadableBans};
  auto items = root.find("nftables");
  if (items == root.end() || !items->is_array() || items->empty()) return Err{kUnreadableBans};

  std::vector<ActiveBan> bans;
  // Tells a set that lists no elements, which is an empty result, from an answer with no set in
  // it, which is an error.
  bool saw_set = false;
  for (const json& item : *items) {
    if (!item.is_object()) continue;
    auto set = item.find("set");
    if (set == item.end()) continue;
    if (!set->is_object()) return Err{kUnreadableBans};
    saw_set = true;
    auto elements = set->find("elem");
    if (elements == set->end()) continue;
    if (!elements->is_array()) return Err{kUnreadableBans};
    for (const json& element : *elements) {
      auto ban = read_element(element);
      if (!ban) return Err{std::move(ban).error()};
      bans.push_back(std::move(ban).value());
    }
  }
  if (!saw_set) return Err{kUnreadableBans};
  return bans;
}

FirewallResult<std::vector<ActiveBan>> list_bans(const FirewallHost& host,
                                                 const distro::adapter::DistroAdapter& adapter) {
  std::vector<ActiveBan> bans;
  for (std::string_view set : {kBannedV4, kBannedV6}) {
    auto listed = host.run(std::string(adapter.nft_binary()),
                           {"-j", "list", "set", "inet", std::string(kBansTable), std::string(set)});
    if (!listed) return Err{std::move(listed).error()};
    if (listed->exit_status != 0) {
      // A missing first set must not hide the second, so the loop goes on to the next one.
      if (names_missing_object(listed->stderr)) continue;
      return Err{FirewallError::nft_failed(std::move(listed->stderr))};
    }
    auto read = read_set_listing(listed->stdout);
    if (!read) return Err{std::move(read).error()};
    bans.insert(bans.end(), read->begin(), read->end());
  }
  return bans;
}

}  // namespace qorin::ops::firewall

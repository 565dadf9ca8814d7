/*
 * Builds the starting ruleset and the ban table as text and returns them to the caller; writing
 * them anywhere is not done here.
 */
#include "ops/firewall/render_commands.hpp"

#include "templates/nftables/nftables_bans_table.hpp"

namespace qorin::ops::firewall {

RulesetState seed_state() {
  auto web_port = [](std::uint32_t port) {
    // value() is taken without a check, so use this only for fixed ports known to parse.
    return FirewallRule{Protocol::Tcp, core::validation::Port::parse(port).value(), std::nullopt,
                        FirewallRule::any_source()};
  };
  return RulesetState().with(web_port(80)).with(web_port(443));
}

core::Result<std::string, FirewallError> seed_ruleset(const RulesetPorts& ports) {
  return seed_state().render(ports);
}

core::Result<std::string, templates::RenderError> render_bans_file() {
  return templates::nftables::NftablesBansTable{}.render_config();
}

}  // namespace qorin::ops::firewall

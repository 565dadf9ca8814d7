#include "agent/render.hpp"

#include "ops/firewall/render_commands.hpp"

namespace qorin::agent {

using core::Err;

core::Result<std::string, std::string> seed_ruleset(const std::vector<config::CliPort>& ssh_ports,
                                                    config::CliPort panel_port) {
  // The command line already checked every number against 1..65535; the
  // validated port type is built from it here.
  auto port = [](config::CliPort p) { return *core::validation::Port::parse(p); };
  ops::firewall::RulesetPorts ports{{}, port(panel_port)};
  for (auto p : ssh_ports) ports.ssh_ports.push_back(port(p));
  auto text = ops::firewall::seed_ruleset(ports);
  if (!text) return Err{text.error().message()};
  return std::move(text).value();
}

core::Result<std::string, std::string> render_bans_table() {
  auto text = ops::firewall::render_bans_file();
  if (!text) return Err{text.error().message()};
  return std::move(text).value();
}

}  // namespace qorin::agent

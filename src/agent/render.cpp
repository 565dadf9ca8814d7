#include "agent/render.hpp"

namespace qorin::agent {

using core::Err;

// The firewall model and templates are not part of this build yet; until they
// are, both commands end with their failure event.
core::Result<std::string, std::string> seed_ruleset(const std::vector<config::CliPort>&,
                                                    config::CliPort) {
  return Err{std::string("the firewall ruleset template is not available in this build")};
}

core::Result<std::string, std::string> render_bans_table() {
  return Err{std::string("the firewall bans template is not available in this build")};
}

}  // namespace qorin::agent

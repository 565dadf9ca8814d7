#include "ops/firewall/firewall_error.hpp"

#include "core/validation/error.hpp"

namespace qorin::ops::firewall {
namespace {

// The field as a quoted text, with the escapes the other debug forms of this
// agent use (controls and characters that do not print become \u{...}).
std::string quoted(const std::string& text) { return core::validation::text::quoted(text); }

}  // namespace

std::string FirewallError::message() const {
  switch (kind_) {
    case Kind::AlreadyExists:
      return "the firewall already allows this";
    case Kind::NotFound:
      return "the firewall holds no such rule or ban";
    case Kind::InvalidRange:
      return "a port range must end above where it starts";
    case Kind::ForeignRuleset:
      return "the ruleset file was not written by this agent";
    case Kind::PortsDisagree:
      return "the firewall ruleset was rendered for different ports than this request declares; "
             "if the host's ssh ports changed, the RULESET is the stale half \u2014 re-render it "
             "with `qorin-agent render-firewall-ruleset --ssh-port <port> --panel-port <port>` "
             "(repeat --ssh-port once per port sshd listens on) and write it to the agent's "
             "ruleset path";
    case Kind::RuleRefusedByNft:
      return "nft refused the ruleset: " + stderr_;
    case Kind::NftFailed:
      return "an nft command failed: " + stderr_;
    case Kind::UnreadableNftOutput:
      return "nft answered with json this agent could not read";
    case Kind::RulesetUnreadable:
      return "the ruleset file could not be read";
    case Kind::RenderFailed:
      return "the firewall configuration could not be rendered";
    case Kind::StagingFailed:
      return "the firewall file could not be staged";
  }
  return "the firewall failed";
}

std::string FirewallError::debug() const {
  switch (kind_) {
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::NotFound: return "NotFound";
    case Kind::InvalidRange: return "InvalidRange";
    case Kind::ForeignRuleset: return "ForeignRuleset";
    case Kind::PortsDisagree: return "PortsDisagree";
    case Kind::RuleRefusedByNft: return "RuleRefusedByNft { stderr: " + quoted(stderr_) + " }";
    case Kind::NftFailed: return "NftFailed { stderr: " + quoted(stderr_) + " }";
    case Kind::UnreadableNftOutput: return "UnreadableNftOutput";
    case Kind::RulesetUnreadable: return "RulesetUnreadable";
    case Kind::RenderFailed: return "RenderFailed";
    case Kind::StagingFailed: return "StagingFailed";
  }
  return "FirewallError";
}

}  // namespace qorin::ops::firewall

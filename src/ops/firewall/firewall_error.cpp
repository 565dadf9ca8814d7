/*
 * Turns a FirewallError into text in two forms: a sentence for the client and a compact form with
 * the variant's name. Both switch on the kind and add nft's standard error for the two kinds that
 * carry it. The sentence takes that text unchanged, line breaks included, while the compact form
 * passes it through quoted, which escapes them. Neither switch has a default, so a compiler that
 * checks enum switches can point out a new kind without a case.
 */
#include "ops/firewall/firewall_error.hpp"

#include <cstdio>

namespace qorin::ops::firewall {
namespace {

// Escapes the quote and the backslash too, so the closing quote stays unambiguous: a"b becomes
// "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, are not negative; they
  // would otherwise pass the test for control bytes below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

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
  // Reached only if the kind holds a value outside the enumeration.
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

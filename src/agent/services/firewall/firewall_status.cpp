/*
 * Turns a firewall error into the reply's AgentError: the kind picks the code, the error's own
 * text becomes the message, and the detail is filled for two kinds only.
 */
#include "agent/services/firewall/firewall_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::firewall_status {
namespace {

using Kind = ops::firewall::FirewallError::Kind;

rpc::AgentErrorCode code_of(Kind kind) {
  switch (kind) {
    case Kind::AlreadyExists:
      return rpc::AgentErrorCode::AlreadyExists;
    case Kind::NotFound:
      return rpc::AgentErrorCode::NotFound;
    case Kind::InvalidRange:
      return rpc::AgentErrorCode::InvalidArgument;
    case Kind::PortsDisagree:
    case Kind::RuleRefusedByNft:
      return rpc::AgentErrorCode::Rejected;
    // With no default label here, a compiler's enum-switch warning can point out a kind that is
    // added later without a case.
    case Kind::ForeignRuleset:
    case Kind::NftFailed:
    case Kind::UnreadableNftOutput:
    case Kind::RulesetUnreadable:
    case Kind::RenderFailed:
    case Kind::StagingFailed:
      break;
  }
  return rpc::AgentErrorCode::HostFailure;
}

}  // namespace

v1::AgentError to_agent_error(const ops::firewall::FirewallError& error) {
  // Tested on the kind and not on the code, because the two differ there: a refused rule is
  // Rejected, a failed nft run HostFailure.
  const bool carries_nft_text =
      error.kind() == Kind::RuleRefusedByNft || error.kind() == Kind::NftFailed;
  return rpc::make_agent_error(code_of(error.kind()), error.message(),
                               carries_nft_text ? error.stderr_text() : std::string());
}

}  // namespace qorin::agent::services::firewall_status

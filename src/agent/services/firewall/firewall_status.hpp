// How a firewall failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/firewall/firewall_error.hpp"

namespace qorin::agent::services::firewall_status {

// The message is the error's text. AlreadyExists 2, NotFound 3,
// InvalidRange 1, PortsDisagree and RuleRefusedByNft 4 (Rejected), every
// other failure 5 (HostFailure). RuleRefusedByNft and NftFailed also carry
// nft's standard error alone in the detail; every other detail is empty.
v1::AgentError to_agent_error(const ops::firewall::FirewallError& error);

}  // namespace qorin::agent::services::firewall_status

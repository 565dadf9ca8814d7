#pragma once

#include <string_view>

namespace qorin::agent {

// The agent's version, as the System service reports it.
inline constexpr std::string_view kAgentVersion = "1.0.0-beta.1";

}  // namespace qorin::agent

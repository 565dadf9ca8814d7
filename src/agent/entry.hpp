// The process entry of qorin-agent, shared by the shipped binary and test builds.
#pragma once

#include "agent/server/serve.hpp"

namespace qorin::agent {

inline constexpr const char* kTarget = "qorin_agent";

// Sets up logging, reads the own uid, parses the command line and acts on it.
// Returns the exit status of an orderly end; failures end the process at once
// with status 1.
int agent_main(int argc, char** argv, const server::ServeOptions& options = {});

}  // namespace qorin::agent

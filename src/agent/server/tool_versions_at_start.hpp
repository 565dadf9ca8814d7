// The versions of host tools checked at start-up (distro/adapter/
// tool_versions.hpp says which and why): a host whose tools are older than
// the daemon needs is refused before anything is recovered, bound or served.
#pragma once

#include <string>
#include <vector>

#include "distro/distro.hpp"

namespace qorin::agent::server {

// Runs the adapter's setpriv and MariaDB client with --version (10 seconds
// each) and returns one refusal per tool that is too old; empty when the
// host is fit. A tool that cannot be run or whose version cannot be read is
// not a refusal (a host without MariaDB serves every other area): it is
// logged as a warning.
std::vector<std::string> tools_too_old(const distro::DistroAdapter& adapter);

}  // namespace qorin::agent::server

// The start-up step that puts the agent's firewall back into the kernel
// (after a reboot or a flush) before requests are served.
#pragma once

#include "distro/distro.hpp"

namespace qorin::agent::server {

// Runs restore_firewall_at_start with the real host and logs one event per
// thing it did or could not do; nothing when all was in place. Never stops
// start-up.
void restore_firewall(const distro::DistroAdapter& adapter);

}  // namespace qorin::agent::server

// A rule request as the panel sends it: one TCP port from anywhere, on a
// host whose sshd listens on 22 and whose panel on 8443.
#pragma once

#include <cstdint>

namespace qorin::e2e {

template <class Req>
Req rule_request(std::uint32_t port) {
  Req r;
  r.set_port(port);
  r.set_protocol(1);
  r.set_source_cidr("0.0.0.0/0");
  r.add_ssh_ports(22);
  r.set_panel_port(8443);
  return r;
}

}  // namespace qorin::e2e

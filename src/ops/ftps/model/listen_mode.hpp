// How the FTPS daemon listens on its control port.
#pragma once

#include <cstdint>

namespace qorin::ops::ftps {

enum class ListenMode : std::uint8_t {
  DualStack = 0,  // "listen=NO", "listen_ipv6=YES": one IPv6 socket that takes IPv4 clients too
  Ipv4Only = 1,   // "listen=YES", "listen_ipv6=NO"
};

}  // namespace qorin::ops::ftps

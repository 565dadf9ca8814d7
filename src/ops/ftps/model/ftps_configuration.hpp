// The validated input of an enable, built by the FTPS service.
#pragma once

#include <cstdint>
#include <optional>

#include "core/validation/web.hpp"

namespace qorin::ops::ftps {

struct FtpsConfiguration {
  // The domain whose certificate material the daemon presents.
  core::validation::Domain hostname;
  // Advertised in PASV replies; absent when the request left it empty.
  std::optional<core::validation::PassiveAddress> passive_address;
  // Written as given (0 passes through).
  std::uint32_t max_clients = 0;
  std::uint16_t passive_port_min = 0;  // 1..65535
  std::uint16_t passive_port_max = 0;  // not below passive_port_min
};

}  // namespace qorin::ops::ftps

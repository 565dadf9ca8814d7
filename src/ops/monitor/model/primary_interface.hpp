#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorin::ops::monitor {

// The interface of the preferred IPv4 default route; absent when there is none.
struct PrimaryInterface {
  std::optional<std::string> value;

  // From /proc/net/route: the default-route line (destination 00000000) with
  // the lowest metric, the earlier line on a tie; an unreadable metric counts
  // as 4294967295.
  static PrimaryInterface from_ipv4_routes(std::string_view text);

  bool operator==(const PrimaryInterface&) const = default;
};

}  // namespace qorin::ops::monitor

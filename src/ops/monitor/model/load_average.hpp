#pragma once

#include <optional>
#include <string_view>

namespace qorin::ops::monitor {

// The first three numbers of /proc/loadavg.
struct LoadAverage {
  double one = 0;
  double five = 0;
  double fifteen = 0;

  static std::optional<LoadAverage> parse(std::string_view text);

  bool operator==(const LoadAverage&) const = default;
};

}  // namespace qorin::ops::monitor

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorin::ops::monitor {

// The four properties of one unit as `systemctl show` prints them; each is
// empty when the property was not printed.
struct UnitReport {
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string triggered_by;  // unit names separated by white space

  // KEY=VALUE lines, key and value trimmed; later lines replace earlier ones;
  // other keys and lines without "=" are ignored. Never fails.
  static UnitReport parse(std::string_view text);

  // The words of `triggered_by` that end in ".socket", in order.
  std::vector<std::string_view> triggering_sockets() const;

  bool operator==(const UnitReport&) const = default;
};

}  // namespace qorin::ops::monitor

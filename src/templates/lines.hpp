// Small helpers the templates share to write whole lines.
#pragma once

#include <string>
#include <string_view>

namespace qorin::templates::detail {

// Appends the pieces of one line, byte for byte, and its line feed.
template <class... Parts>
void line(std::string& out, const Parts&... parts) {
  (out.append(std::string_view(parts)), ...);
  out.push_back('\n');
}

}  // namespace qorin::templates::detail

/*
 * Walks a text by cutting one view at a time off its front, copying nothing.
 */
#include "core/text/lines.hpp"

namespace qorin::core::text {

void Lines::iterator::advance() {
  // After "a\n" the rest is empty, so no second line appears.
  if (rest_.empty()) {
    done_ = true;
    line_ = {};
    return;
  }
  auto nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    // Without a line feed, a trailing carriage return stays.
    line_ = rest_;
    rest_ = rest_.substr(rest_.size());
    return;
  }
  line_ = rest_.substr(0, nl);
  if (line_.ends_with('\r')) line_.remove_suffix(1);
  rest_.remove_prefix(nl + 1);
}

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  auto line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace qorin::core::text

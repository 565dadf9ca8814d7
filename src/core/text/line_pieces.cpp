#include "core/text/line_pieces.hpp"

namespace qorin::core::text {

bool LinePieces::feed(std::string_view chunk) {
  while (!stopped_ && !chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    std::string_view body = chunk.substr(0, nl);
    // A carriage return held from the last chunk is the line's own unless
    // the line ends right after it.
    if (held_cr_ && !body.empty()) taker_.piece("\r");
    held_cr_ = false;
    if (!body.empty() && body.back() == '\r') {
      body.remove_suffix(1);
      held_cr_ = nl == std::string_view::npos;
    }
    if (!body.empty()) taker_.piece(body);
    if (nl == std::string_view::npos) {
      open_ = true;
      break;
    }
    end_line();
    chunk.remove_prefix(nl + 1);
  }
  return !stopped_;
}

bool LinePieces::finish() {
  if (stopped_) return false;
  if (held_cr_) taker_.piece("\r");
  held_cr_ = false;
  if (open_) end_line();
  return !stopped_;
}

bool LinePieces::end_line() {
  open_ = false;
  if (!taker_.line_end()) stopped_ = true;
  return !stopped_;
}

}  // namespace qorin::core::text

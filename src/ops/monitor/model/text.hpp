// Small text tools shared by the monitor's readers of kernel files, tool
// output and configuration. White space is every Unicode White_Space
// character, so that a reading never depends on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text/decimal.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::monitor::text {

// Lines end at a line feed; a carriage return just before it goes with it.
// A last line without a line feed counts; nothing follows a final line feed.
// The lines are walked in place: a text of millions of empty lines costs no
// memory beyond the text itself.
class Lines {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;  // the end
    explicit iterator(std::string_view text) : rest_(text), done_(false) { advance(); }

    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || line_.data() == other.line_.data());
    }

   private:
    void advance();
    std::string_view rest_;
    std::string_view line_;
    bool done_ = true;
  };

  explicit Lines(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

inline Lines lines(std::string_view text) { return Lines(text); }

// White space and words as every reader of host text sees them.
using core::text::trim;
using core::text::words;

bool contains_space(std::string_view text);

// An optional "+", then one or more ASCII digits and nothing else, no overflow.
using core::text::parse_u32;
using core::text::parse_u64;
// Decimal floating-point syntax, an optional leading "+" included.
std::optional<double> parse_f64(std::string_view text);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace qorin::ops::monitor::text

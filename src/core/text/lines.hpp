// Lines of host text as every reader here splits them.
#pragma once

#include <cstddef>
#include <string_view>

namespace qorin::core::text {

// Lines end at a line feed; a carriage return just before it goes with it.
// A last line without a line feed counts; nothing follows a final line feed,
// and an empty text has no lines. The lines are walked in place: a text of
// millions of empty lines costs no memory beyond the text itself.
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

// The first line of `text` (the whole text when it has no line feed; an
// empty text gives one empty line).
std::string_view first_line(std::string_view text);

}  // namespace qorin::core::text

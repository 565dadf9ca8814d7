// Lines split as a stream brings them, against the split of a whole text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/text/line_pieces.hpp"
#include "core/text/lines.hpp"

namespace qorin::core::text {
namespace {

// Joins the pieces of each line; stops after `stop_after` lines.
class Joined final : public LinePieces::Taker {
 public:
  explicit Joined(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}

  std::vector<std::string> lines;
  std::size_t pieces_after_stop = 0;

  void piece(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find('\n'), std::string_view::npos);
    if (lines.size() >= stop_after_) ++pieces_after_stop;
    current_ += bytes;
  }
  bool line_end() override {
    lines.push_back(std::move(current_));
    current_.clear();
    return lines.size() < stop_after_;
  }

 private:
  std::size_t stop_after_;
  std::string current_;
};

std::vector<std::string> whole(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines(text)) out.emplace_back(line);
  return out;
}

// However a text is cut into chunks, its lines are those of the whole text:
// a carriage return at the end of one chunk goes with a line feed at the
// start of the next, and stays part of the line otherwise.
TEST(LinePieces, AnyCutGivesTheLinesOfTheWholeText) {
  const std::string texts[] = {
      "", "\n", "a", "a\n", "a\r\n", "a\r", "\r", "\r\n", "\r\r\n", "a\r\r\n", "\n\n",
      "a\nb\r\nc", "x\r\ry\r\n\r\n", "one\rtwo\n\rthree\r",
  };
  for (const std::string& text : texts) {
    const auto expected = whole(text);
    for (std::size_t a = 0; a <= text.size(); ++a) {
      for (std::size_t b = a; b <= text.size(); ++b) {
        Joined joined;
        LinePieces split(joined);
        const std::string_view t(text);
        EXPECT_TRUE(split.feed(t.substr(0, a)));
        EXPECT_TRUE(split.feed(t.substr(a, b - a)));
        EXPECT_TRUE(split.feed(t.substr(b)));
        EXPECT_TRUE(split.finish());
        EXPECT_EQ(joined.lines, expected) << "cut at " << a << " and " << b;
      }
    }
  }
}

TEST(LinePieces, ATakerThatStopsIsHandedNothingMore) {
  Joined joined(2);
  LinePieces split(joined);
  EXPECT_FALSE(split.feed("one\ntwo\nthree\nfour"));
  EXPECT_FALSE(split.feed("five\n"));
  EXPECT_FALSE(split.finish());
  EXPECT_EQ(joined.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(joined.pieces_after_stop, 0u);
}

}  // namespace
}  // namespace qorin::core::text

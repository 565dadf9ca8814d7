// Lines of a stream taken as they come (a program's output read through a
// pipe), split by the rule of lines(): a line ends at a line feed, a
// carriage return just before it goes with it, and a last line without a
// line feed counts.
//
// Each line reaches the taker in pieces, as the chunks fed in bring them;
// between two chunks nothing is kept but a carriage return that may yet end
// a line. However long the stream or any one line of it, the splitting
// costs no memory: a line costs what the taker keeps of it.
#pragma once

#include <string_view>

namespace qorin::core::text {

class LinePieces {
 public:
  class Taker {
   public:
    virtual ~Taker() = default;
    // The next bytes of the current line: never empty, never a line feed.
    virtual void piece(std::string_view bytes) = 0;
    // The current line has ended (an empty line too). False stops the
    // splitting: nothing more reaches the taker.
    virtual bool line_end() = 0;
  };

  explicit LinePieces(Taker& taker) : taker_(taker) {}

  // Splits the next chunk of the stream. False once the taker has stopped.
  bool feed(std::string_view chunk);
  // The end of the stream: a last line without a line feed ends here.
  // False once the taker has stopped.
  bool finish();

 private:
  bool end_line();

  Taker& taker_;
  bool open_ = false;     // the current line has begun
  bool held_cr_ = false;  // the last chunk ended with a carriage return
  bool stopped_ = false;
};

}  // namespace qorin::core::text

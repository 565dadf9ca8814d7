// What exists at the three paths of a home swap (live home, parked previous
// home, staging tree), each looked at without following a final symbolic
// link: a directory, absent (any failed status query), or something else
// (a symbolic link included, even one to a directory).
#pragma once

#include <cstdint>
#include <filesystem>

namespace qorin::ops::backup {

class SwapState {
 public:
  enum Kind : std::uint8_t {
    HomeNotMoved = 0,           // home, -, staging: the swap never began
    BetweenRenames = 1,         // -, parked, staging
    SwappedPreviousParked = 2,  // home, parked, -
    Finished = 3,               // home, -, -
    UnexpectedHome = 4,         // home, parked, staging
    NothingLeft = 5,            // -, -, -
    NoReplacement = 6,          // -, parked, -
    StagingOnly = 7,            // -, -, staging
    NotADirectory = 8,          // any path of the third class, whatever the others are
  };

  // Only queries status; changes nothing.
  static Kind classify(const std::filesystem::path& home, const std::filesystem::path& previous,
                       const std::filesystem::path& staging);
};

}  // namespace qorin::ops::backup

// The text form of a UUID, lower case only, shared by backup ids and cron
// entry ids.
#pragma once

#include <cstddef>
#include <string_view>

namespace qorin::core::validation::uuid_text {

inline constexpr std::size_t kLength = 36;

enum class Fault { None, WrongLength, Hyphen, Character };

struct Check {
  Fault fault = Fault::None;
  std::size_t actual = 0;  // WrongLength
  char32_t character = 0;  // Character
};

Check check(std::string_view text);

}  // namespace qorin::core::validation::uuid_text

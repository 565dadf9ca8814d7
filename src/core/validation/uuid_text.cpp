/*
 * Reports the first departure from the lower-case 8-4-4-4-12 layout, with the length tested before
 * the characters.
 */
#include "core/validation/uuid_text.hpp"

#include "core/validation/error.hpp"

namespace qorin::core::validation::uuid_text {

Check check(std::string_view text) {
  if (text.size() != kLength) return {Fault::WrongLength, text.size(), 0};
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Catches both a missing hyphen and a misplaced one. Version and variant digits are not
    // examined.
    if (hyphen_place != (cp.value == '-')) return {Fault::Hyphen, 0, 0};
    if (!hyphen_place) {
      const char32_t c = cp.value;
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (!cp.valid || !hex) return {Fault::Character, 0, cp.value};
    }
    i += cp.size;
  }
  return {};
}

}  // namespace qorin::core::validation::uuid_text

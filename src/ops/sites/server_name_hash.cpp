/*
 * Pure arithmetic on one name, summed per key by check_names_free.
 */
#include "ops/sites/server_name_hash.hpp"

#include "core/text/ascii_case.hpp"

namespace qorin::ops::sites {

std::uint64_t server_name_hash_key(std::string_view name) {
  std::uint64_t key = 0;
  for (char c : name) {
    key = key * 31 + static_cast<unsigned char>(core::text::ascii_lower(c));
  }
  return key;
}

std::size_t server_name_bucket_bytes(std::string_view name) {
  constexpr std::size_t word = sizeof(void*);
  // With 8-byte pointers, a 7-byte name takes 8 + 16 = 24.
  return word + (name.size() + 2 + word - 1) / word * word;
}

}  // namespace qorin::ops::sites

// Unsigned decimal numbers as host files, tool output and command lines
// write them: an optional "+", then one or more ASCII digits and nothing
// else. A value past the type's range is refused, however many leading
// zeros it carries; nothing is locale-dependent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorin::core::text {

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace qorin::core::text

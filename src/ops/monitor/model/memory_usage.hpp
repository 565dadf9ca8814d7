#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorin::ops::monitor::memory_usage {

// The number after `key` ("MemTotal:", colon included) on the first line of
// /proc/meminfo whose first word is the key; the unit is not read. A first
// matching line without a readable number gives nothing.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key);

}  // namespace qorin::ops::monitor::memory_usage

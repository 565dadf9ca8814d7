// Writing all of a buffer to a descriptor, for the files the agent must
// write whole or report as not written.
#pragma once

#include <string_view>

namespace qorin::core {

// Writes every byte of `data` to `fd`, repeating interrupted and short
// writes. False when a write fails or writes nothing (a full device seen as
// a zero-byte write would otherwise loop forever).
bool write_whole(int fd, std::string_view data) noexcept;

}  // namespace qorin::core

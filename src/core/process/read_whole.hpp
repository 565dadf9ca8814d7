// Reading what a descriptor holds to its end, for the places that must have
// all of a file or nothing (a table cut short would be read as a shorter one).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qorin::core {

// Everything `fd` reads until its end (interrupted reads are repeated), or
// nothing when a read fails or more than `cap` bytes come.
std::optional<std::string> read_whole(int fd, std::size_t cap);

}  // namespace qorin::core

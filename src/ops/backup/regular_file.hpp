// Opening files that must be regular files: the dumps and manifests the
// backup steps read back, and sidecars.
//
// The open never follows a final symbolic link and never waits (O_NONBLOCK),
// and the descriptor is checked with fstat: a FIFO or a device planted in
// place of a dump or a manifest is refused at once, instead of blocking the
// reader forever or feeding it endless bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/process/unique_fd.hpp"

namespace qorin::ops::backup {

// The file opened for reading, or an invalid descriptor when it cannot be
// opened or is not a regular file.
core::UniqueFd open_regular_file(const std::filesystem::path& path);

// The whole file, or nothing when it cannot be opened or read, is not a
// regular file, or holds more than `cap` bytes.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace qorin::ops::backup

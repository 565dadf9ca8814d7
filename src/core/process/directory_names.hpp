// The names in a directory, for the places that read one through a
// descriptor they already hold.
#pragma once

#include <string>
#include <vector>

#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core {

// The names in the directory `dir` refers to, without "." and "..", read
// through a descriptor of their own: `dir` stays open, its offset untouched,
// and it may be one opened only to be walked through (O_PATH). A listing a
// read error cut short is that error, never a shorter list.
Result<std::vector<std::string>, IoError> directory_names(int dir);

}  // namespace qorin::core

// The validated inputs of a write and a removal inside an account's home.
#pragma once

#include <cstdint>
#include <string>

#include "core/validation/fs.hpp"
#include "core/validation/name.hpp"

namespace qorin::ops::files {

struct WriteFileInput {
  core::validation::AccountName account;
  core::validation::RelativePath path;
  // The whole new content (the service caps it at 1048576 bytes).
  std::string content;
  // Permission bits only, at most 0777 (checked by the service).
  std::uint32_t mode = 0;
};

struct DeleteEntryInput {
  core::validation::AccountName account;
  core::validation::RelativePath path;
};

}  // namespace qorin::ops::files

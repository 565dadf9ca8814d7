// The items of a WriteFile stream, for the service's unit and end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "agent/v1/files.pb.h"

namespace qorin::testing {

// A header item, with content of its own when `chunk` is given.
inline agent::v1::WriteFileRequest header_item(std::string account, std::string path,
                                               std::uint32_t mode, std::string chunk = {}) {
  agent::v1::WriteFileRequest r;
  r.mutable_header()->set_account_username(std::move(account));
  r.mutable_header()->set_path(std::move(path));
  r.mutable_header()->set_mode(mode);
  r.set_chunk(std::move(chunk));
  return r;
}

inline agent::v1::WriteFileRequest chunk_item(std::string bytes) {
  agent::v1::WriteFileRequest r;
  r.set_chunk(std::move(bytes));
  return r;
}

}  // namespace qorin::testing

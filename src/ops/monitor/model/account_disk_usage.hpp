/*
 * Pairs an account with its home's size in bytes, comparable by both values.
 */
#pragma once

#include <cstdint>

#include "core/validation/name.hpp"

namespace qorin::ops::monitor {

struct AccountDiskUsage {
  core::validation::AccountName account;
  std::uint64_t bytes = 0;

  bool operator==(const AccountDiskUsage&) const = default;
};

}  // namespace qorin::ops::monitor

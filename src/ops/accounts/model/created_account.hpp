#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::accounts {

// What a successful creation reports.
struct CreatedAccount {
  std::string home;       // "/home/" followed by the account name
  std::uint32_t uid = 0;  // read back with the id tool after creation

  bool operator==(const CreatedAccount&) const = default;
};

}  // namespace qorin::ops::accounts

#pragma once

#include <string>

#include "core/validation/name.hpp"

namespace qorin::ops::accounts {

// A home whose group the repair changed (or would change).
struct RepairedHome {
  core::validation::AccountName account;
  std::string home;  // "/home/" followed by the name

  bool operator==(const RepairedHome&) const = default;
};

}  // namespace qorin::ops::accounts

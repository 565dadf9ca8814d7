// What a lock or unlock of an account's logins leaves behind.
#pragma once

#include <cstdint>
#include <optional>

#include "ops/logins/model/account_login_set.hpp"

namespace qorin::ops::logins {

struct AccountLockOutcome {
  AccountLoginSet logins;  // read again after the change
  // The processes killed: present after a lock, absent after an unlock.
  std::optional<std::uint32_t> processes_signalled;

  bool operator==(const AccountLockOutcome&) const = default;
};

}  // namespace qorin::ops::logins

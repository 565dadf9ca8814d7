// The logins of one hosting account, as the password database shows them.
#pragma once

#include <cstdint>
#include <vector>

#include "ops/logins/model/account_login.hpp"

namespace qorin::ops::logins {

struct AccountLoginSet {
  // Ascending by user name (byte order; equal names keep file order); no
  // two neighbours equal in name and protocol.
  std::vector<AccountLogin> logins;
  // Other entries with the account's uid that are not its logins (another
  // home, or a name that does not decode as the account's); saturates.
  std::uint32_t unrecognised_entries = 0;

  bool operator==(const AccountLoginSet&) const = default;
};

}  // namespace qorin::ops::logins

// Whether a login named in a request is one of the account's, the same for
// FTPS and SFTP.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/validation/name.hpp"

namespace qorin::ops::logins {

// The account's logins are those homed at its jail's root (`account_logins`
// of the area's host); a login homed anywhere else, another account's
// included, is `not_found`, never touched. The host's read errors are the
// area's own.
template <class Host, class Login, class Error>
core::Result<void, Error> require_account_login(Host& host, std::string_view passwd_database,
                                                const core::validation::AccountName& account,
                                                const std::string& jail_root, const Login& login,
                                                Error not_found) {
  auto logins = host.account_logins(std::string(passwd_database), account, jail_root);
  if (!logins) return core::Err{std::move(logins).error()};
  if (std::find(logins->begin(), logins->end(), login) == logins->end()) {
    return core::Err{std::move(not_found)};
  }
  return core::Unit{};
}

}  // namespace qorin::ops::logins

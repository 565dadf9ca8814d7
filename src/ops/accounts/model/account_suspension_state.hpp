// Every fact that tells how far an account's suspension has gone; it is
// suspended bit by bit by several services, and this is the combined view.
#pragma once

#include <cstdint>
#include <vector>

#include "ops/accounts/model/stored_password.hpp"
#include "ops/logins/model/account_login_set.hpp"
#include "ops/sites/model/create_site_input.hpp"

namespace qorin::ops::accounts {

struct AccountSuspensionState {
  // One per site of the account, in the websites area's order.
  std::vector<sites::SiteSuspensionFact> sites;
  // False when the web server's site directory could not be listed.
  bool sites_listed = false;
  std::uint32_t cron_entries = 0;
  std::uint32_t cron_suspended_entries = 0;
  std::uint32_t cron_foreign_lines = 0;
  logins::AccountLoginSet logins;
  // passwd -S reports the account's own password locked.
  bool password_locked = false;
  StoredPassword stored_password = StoredPassword::Empty;

  bool operator==(const AccountSuspensionState&) const = default;
};

}  // namespace qorin::ops::accounts

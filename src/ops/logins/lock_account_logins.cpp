/*
 * Changes logins with one usermod run each, working from a single read of the set made before the
 * first change.
 */
#include "ops/logins/lock_account_logins.hpp"

#include <string>

#include "ops/logins/account_logins.hpp"

namespace qorin::ops::logins {

LoginsResult<AccountLoginSet> lock_account_logins(const LoginsHost& host,
                                                  const distro::adapter::DistroAdapter& adapter,
                                                  const core::validation::AccountName& account,
                                                  bool locked) {
  auto before = account_logins(host, adapter, account);
  if (!before) return core::Err{std::move(before).error()};
  const std::string usermod(adapter.usermod_binary());
  for (const auto& login : before->logins) {
    // `login.locked` is not consulted, so a call repeated after a failure runs usermod for the
    // whole set again.
    auto outcome = host.run(usermod, {locked ? "--lock" : "--unlock", login.user_name});
    if (!outcome) return core::Err{std::move(outcome).error()};
    if (outcome->exit_status != 0) return core::Err{LoginsError::tool_failed(outcome->exit_status)};
  }
  // The `locked` flags in this set are still those from before the change.
  return std::move(before).value();
}

}  // namespace qorin::ops::logins

// Locking or unlocking every FTPS and SFTP login of an account, with nothing
// else: the step that the login lock and the account's deletion share.
#pragma once

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/logins/logins_host.hpp"
#include "ops/logins/model/account_login_set.hpp"

namespace qorin::ops::logins {

// account_logins, then `usermod --lock|--unlock LOGIN` for each login in
// order: a start failure or a non-zero status ends it as ToolFailed (logins
// already changed stay changed). Gives the logins as read before the
// change. Takes no lock and checks nothing about the account beyond what
// account_logins does.
LoginsResult<AccountLoginSet> lock_account_logins(const LoginsHost& host,
                                                  const distro::adapter::DistroAdapter& adapter,
                                                  const core::validation::AccountName& account,
                                                  bool locked = true);

}  // namespace qorin::ops::logins

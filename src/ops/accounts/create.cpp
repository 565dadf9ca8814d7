#include "core/log.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/quota_state.hpp"

namespace qorin::ops::accounts {
namespace {

constexpr std::string_view kTarget = "qorin_ops::accounts::account_operations";

}  // namespace

AccountResult<CreatedAccount> AccountOperations::create(const core::validation::AccountName& account,
                                                        std::uint64_t quota_bytes) const {
  const std::string& name = account.str();
  auto exists = host_->user_exists(account);
  if (!exists) return core::Err{std::move(exists).error()};
  if (*exists) return core::Err{AccountError::already_exists(name)};

  // useradd reuses whatever sits at the home path (it exits 0 and keeps its
  // owner): an earlier customer's files would go to whoever gets that uid
  // next, and a link would carry the chgrp and chmod below elsewhere. Any
  // entry there means an account that was not cleaned up.
  const std::string home = home_path(account);
  auto present = host_->home_metadata(home);
  if (!present) return core::Err{std::move(present).error()};
  if (*present) return core::Err{AccountError::already_exists(name)};

  // setquota fails on a /home without user quotas; such a host is a normal
  // one for usage and the monitor, so the account is then made without a
  // limit rather than left half made. The quota tools are asked before
  // useradd, so that a mount table or quotaon that cannot be read stops the
  // creation before it changed anything.
  auto quota = read_quota_state(*host_, *adapter_);
  if (!quota) return core::Err{std::move(quota).error()};

  // UMASK=0027 makes the home 0750 from its first moment; with the usual
  // 022 it would be world-readable until the chmod below, and for good if
  // the daemon died in between.
  const std::string nologin(adapter_->nologin_shell());
  QORIN_TRY_VOID(expect_success(std::string(adapter_->useradd_binary()),
                                {"--create-home", "--home-dir", home, "--shell", nologin,
                                 "--user-group", "--key", "UMASK=0027", name}));
  QORIN_TRY_VOID(expect_success(std::string(adapter_->chgrp_binary()),
                                {"--no-dereference", std::string(adapter_->web_server_group()), home}));
  QORIN_TRY_VOID(expect_success(std::string(adapter_->chmod_binary()), {"0750", home}));

  if (quota->enforceability == QuotaEnforceability::Enabled) {
    QORIN_TRY_VOID(apply_quota(account, quota_bytes));
  } else {
    log::warn(kTarget, "user quotas are not enforced on /home; the account was created without a quota",
              {{"account", name}});
  }

  auto uid = read_uid(account);
  if (!uid) return core::Err{std::move(uid).error()};
  return CreatedAccount{home, *uid};
}

}  // namespace qorin::ops::accounts

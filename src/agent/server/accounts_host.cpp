/*
 * Joins account deletion to the backup cleanup by handing the accounts host a callback, and
 * explains failed account work by comparing a count of rounds read before the work with the state
 * after it.
 */
#include "agent/server/accounts_host.hpp"

#include "ops/accounts/account_lock.hpp"
#include "ops/backup/ended_scratch.hpp"
#include "ops/backup/rollback_set.hpp"

namespace qorin::agent::server {
namespace {

void forget_restores_on_host(const core::validation::AccountName& account, std::uint32_t uid) {
  ops::backup::forget_account_restores(account, uid);
  // Takes no account or uid, so unlike the call above it is not narrowed to the deleted account.
  ops::backup::forget_ended_scratch();
}

}  // namespace

std::shared_ptr<const ops::accounts::ProcessSystemHost> make_accounts_host(
    const distro::adapter::DistroAdapter& adapter) {
  return std::make_shared<const ops::accounts::ProcessSystemHost>(adapter, forget_restores_on_host);
}

std::uint64_t account_work_mark(const core::validation::AccountName& account) {
  return ops::accounts::account_work_rounds(account.as_str());
}

// `mark` must be read for the same account before the work starts; a later reading would already
// include the round that ended it.
std::optional<v1::AgentError> account_work_ended_answer(const core::validation::AccountName& account,
                                                        std::uint64_t mark) {
  const auto why = ops::accounts::account_work_ended_since(account.as_str(), mark);
  if (!why) return std::nullopt;
  // Any reason other than Deletion gets the login lock text; the code is Busy either way.
  return rpc::make_agent_error(rpc::AgentErrorCode::Busy,
                               *why == ops::accounts::Precedence::Deletion
                                   ? "the account '" + account.str() + "' is being deleted"
                                   : "the logins of account '" + account.str() + "' are being locked");
}

}  // namespace qorin::agent::server

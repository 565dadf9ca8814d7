#include "agent/server/accounts_host.hpp"

#include "ops/backup/rollback_set.hpp"

namespace qorin::agent::server {
namespace {

void forget_restores_on_host(const core::validation::AccountName& account, std::uint32_t uid) {
  ops::backup::forget_account_restores(account, uid);
}

}  // namespace

std::shared_ptr<const ops::accounts::ProcessSystemHost> make_accounts_host(
    const distro::adapter::DistroAdapter& adapter) {
  return std::make_shared<const ops::accounts::ProcessSystemHost>(adapter, forget_restores_on_host);
}

}  // namespace qorin::agent::server

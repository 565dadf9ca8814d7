// The real accounts host, as the daemon builds it wherever account
// operations run (the Accounts service, the finishing of cut deletions at
// start-up): a deleted account's kept restore data is removed by the backup
// area's own cleanup, on the host's own places. The accounts area reaches
// the backup area only through this host, so the two libraries do not
// depend on each other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/rpc/envelope.hpp"
#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/process_system_host.hpp"

namespace qorin::agent::server {

// `adapter` lives as long as the process.
std::shared_ptr<const ops::accounts::ProcessSystemHost> make_accounts_host(
    const distro::adapter::DistroAdapter& adapter);

// The query the services' bridge is given (set_work_ending_query): how many
// rounds of ending the account's work have run, read as a call's work
// starts; and the answer of work that failed after its deletion or login
// lock ended it since that reading, Busy (9) with "the account 'NAME' is
// being deleted" or "the logins of account 'NAME' are being locked";
// nothing when no round ran, and the work's own error stands.
std::uint64_t account_work_mark(const core::validation::AccountName& account);
std::optional<v1::AgentError> account_work_ended_answer(const core::validation::AccountName& account,
                                                        std::uint64_t mark);

}  // namespace qorin::agent::server

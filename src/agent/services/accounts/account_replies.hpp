// The account operations' results in the shape of the replies' Ok messages.
#pragma once

#include <cstdint>

#include "agent/v1/accounts.pb.h"
#include "ops/accounts/model/account_suspension_state.hpp"
#include "ops/accounts/model/account_usage.hpp"
#include "ops/accounts/model/created_account.hpp"
#include "ops/accounts/quota_blocks.hpp"

namespace qorin::agent::services::account_replies {

v1::CreateAccountOk created_ok(const ops::accounts::CreatedAccount& created);

// The hard limit in bytes: blocks of 1 KiB times 1024, or 2^64-1 when that
// does not fit (2^54 blocks or more).
std::uint64_t limit_bytes(ops::accounts::QuotaBlocks blocks);

// used_bytes as measured; then by the quota's kind: a hard limit is state 1
// with its bytes (0 blocks give 0 bytes, still state 1); no hard limit is
// state 2; not enforceable is state 3 with reason 1 (no user-quota mount
// option) or 2 (the option without quotas switched on). The limit is 0 and
// the reason 0 wherever they do not apply, so neither is on the wire then.
v1::GetAccountUsageOk usage_ok(const ops::accounts::AccountUsage& usage);

// Field by field; the enumerations go out as their value plus one (a
// login's protocol 1 SFTP, 2 FTPS; the stored password 1 to 4), so 0 is
// never sent.
v1::GetAccountSuspensionStateOk suspension_state_ok(
    const ops::accounts::AccountSuspensionState& state);

// The home's size before the deletion.
v1::DeleteAccountOk deleted_ok(std::uint64_t home_bytes);

}  // namespace qorin::agent::services::account_replies

// Account failures and usage as the panel receives them: the code of every
// kind of failure, and the limit, state and reason numbers of a usage.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/rpc/wire.hpp"
#include "agent/rpc/wire_testing.hpp"
#include "agent/services/accounts/account_replies.hpp"
#include "agent/services/accounts/account_status.hpp"
#include "agent/services/accounts/wire_home_group_repair_report.hpp"

namespace qorin::agent::services {
namespace {

namespace accounts = qorin::ops::accounts;
using accounts::AccountError;
using accounts::AccountQuota;
using accounts::QuotaBlocks;
using accounts::QuotaEnforceability;
using rpc::testing::H;

// The code is the number sent to the panel, not the error's own kind. Several kinds share code 5,
// so for those only the message tells the reader what failed.
struct ErrorCase {
  AccountError error;
  int code;
  std::string message;
};

TEST(AccountStatus, EveryKindHasItsCodeAndItsDisplayText) {
  // A command's exit status appears in the text exactly as given, including -1, and does not
  // influence the code: 9 and -1 both give 5.
  const std::vector<ErrorCase> cases = {
      {AccountError::invalid_name(), 1, "invalid account name"},
      {AccountError::already_exists("shop"), 2, "account 'shop' already exists"},
      {AccountError::not_found("shop"), 3, "account 'shop' was not found"},
      {AccountError::busy("shop"), 9, "another operation is already running for account 'shop'"},
      {AccountError::command_exited("/usr/sbin/useradd", 9), 5,
       "/usr/sbin/useradd failed with status 9"},
      {AccountError::command_exited("/usr/sbin/usermod", -1), 5,
       "/usr/sbin/usermod failed with status -1"},
      {AccountError::command_not_started("/usr/sbin/setquota", "No such file or directory"), 5,
       "could not run /usr/sbin/setquota: No such file or directory"},
      {AccountError::unreadable_output("/usr/bin/id"), 5,
       "could not read the output of /usr/bin/id"},
      {AccountError::php_pools("x"), 5, "the account's php-fpm pools could not be removed: x"},
      {AccountError::databases("x"), 5, "the account's databases could not be removed: x"},
      {AccountError::sites("x"), 5, "the account's sites could not be inspected: x"},
      {AccountError::host_state("could not read /proc/mounts"), 5,
       "could not inspect a home directory or the password database: could not read /proc/mounts"},
      {AccountError::crontab("x"), 5, "the account's crontab could not be inspected: x"},
      {AccountError::logins_inspection("x"), 5,
       "the account's sftp logins could not be inspected: x"},
      {AccountError::sftp_logins("x"), 5, "the account's sftp logins could not be removed: x"},
      {AccountError::ftps_logins("x"), 5, "the account's ftps logins could not be removed: x"},
      {AccountError::processes("x"), 5, "the account's processes could not be ended: x"},
  };
  // One case per kind at least: a kind added later must be placed here.
  std::vector<bool> seen(16, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Kinds index the 16 flags directly. A kind of 16 or more makes at() throw, which fails the
    // test instead of writing past the end.
    seen.at(static_cast<std::size_t>(c.error.kind())) = true;
    v1::AgentError e = account_status::to_agent_error(c.error);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    // The whole text travels in the message, so the detail has to stay empty.
    EXPECT_EQ(e.detail(), "");
  }
  // The 17 cases cover 16 kinds, since command_exited appears twice. A flag still false here means
  // that a kind has no case and its code is unchecked.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i;
}

// A limit of 0 bytes is ambiguous by itself, so the state has to settle it: 1 is an enforced
// limit, even one of 0, 2 is no limit, and 3 is a limit that cannot be enforced. The reason is
// nonzero only with state 3.
struct UsageCase {
  const char* what;
  AccountQuota quota;
  std::uint64_t limit_bytes;
  int state;
  int reason;
};

TEST(AccountReplies, UsageCarriesTheLimitStateAndReason) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Blocks are 1024 bytes, so 2^54 blocks are 2^64 bytes, one more than 64 bits can hold. One
  // block fewer gives 2^64 - 1024 and still fits. Without saturation, 2^54 blocks would wrap to 0
  // and a huge limit would look like none left.
  constexpr std::uint64_t k2e54 = std::uint64_t{1} << 54;
  const std::vector<UsageCase> cases = {
      {"a hard limit of 0 blocks is still a limit", AccountQuota::hard_limit(QuotaBlocks{0}), 0,
       1, 0},
      {"blocks of 1 KiB", AccountQuota::hard_limit(QuotaBlocks{1048576}), 1073741824, 1, 0},
      {"the largest limit that fits", AccountQuota::hard_limit(QuotaBlocks{k2e54 - 1}),
       (k2e54 - 1) * 1024, 1, 0},
      {"2^54 blocks saturate", AccountQuota::hard_limit(QuotaBlocks{k2e54}), kMax, 1, 0},
      {"the largest count saturates", AccountQuota::hard_limit(QuotaBlocks{kMax}), kMax, 1, 0},
      {"quotas on, no limit", AccountQuota::no_hard_limit(), 0, 2, 0},
      {"no user-quota mount option",
       AccountQuota::not_enforceable(QuotaEnforceability::NotConfigured), 0, 3, 1},
      {"the option without quotas on",
       AccountQuota::not_enforceable(QuotaEnforceability::MountOptionOnly), 0, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The used amount is already in bytes and goes out unscaled; only the limit is converted from
    // blocks.
    auto ok = account_replies::usage_ok({4096, c.quota});
    EXPECT_EQ(ok.used_bytes(), 4096u);
    EXPECT_EQ(ok.quota_bytes(), c.limit_bytes);
    EXPECT_EQ(ok.quota_state(), c.state);
    EXPECT_EQ(ok.quota_reason(), c.reason);
  }
}

// What is absent on the wire: a usage without a limit carries no field 2, a
// usage with an enforced limit no field 4.
TEST(AccountReplies, UsageOnTheWire) {
  // 08 is the key of field 1 as a varint, followed by 5 used bytes, and 18 is field 3 with state
  // 2.
  EXPECT_EQ(H(rpc::encode_message(account_replies::usage_ok({5, AccountQuota::no_hard_limit()}))),
            "08 05 18 02");
  // One block is 1024 bytes, sent in field 2 as the varint 80 08: the low seven bits are 0, and 8
  // shifted left by 7 is 1024. The used amount is 0, so field 1 is left out.
  EXPECT_EQ(H(rpc::encode_message(
                account_replies::usage_ok({0, AccountQuota::hard_limit(QuotaBlocks{1})}))),
            "10 80 08 18 01");
  // Used bytes and limit are both 0 and vanish, leaving state 3 in field 3 and reason 2 in field
  // 4.
  EXPECT_EQ(H(rpc::encode_message(account_replies::usage_ok(
                {0, AccountQuota::not_enforceable(QuotaEnforceability::MountOptionOnly)}))),
            "18 03 20 02");
}

// Turns a literal into the validated type that the report's lists need. The result is unwrapped
// without a check, so pass only names that the parser accepts.
core::validation::AccountName name(std::string_view text) {
  return core::validation::AccountName::parse(text).value();
}

TEST(RepairReply, ListsKeepTheirOrderRefusalsCountFromOneAndCountsSaturate) {
  using R = accounts::HomeGroupRepairRefusal;
  accounts::HomeGroupRepairReport report;
  report.repaired = {{name("bob"), "/home/bob"}};
  report.planned = {{name("amy"), "/home/amy"}, {name("cat"), "/home/cat"}};
  report.refused = {{name("daemon"), "/usr/sbin", R::RecordedHomeElsewhere},
                    {name("eve"), "/home/eve", R::OtherOwner}};
  // 2^32 is one more than the 32-bit reply field can hold and has to become 4294967295; plain
  // narrowing would give 0. The next count is exactly that maximum and has to pass unchanged.
  report.examined = 4294967296ull;
  report.already_correct = 4294967295ull;
  const auto out = account_replies::wire_home_group_repair_report(report);
  EXPECT_EQ(out.examined(), 4294967295u);
  EXPECT_EQ(out.already_correct(), 4294967295u);
  ASSERT_EQ(out.repaired_size(), 1);
  EXPECT_EQ(out.repaired(0).account(), "bob");
  ASSERT_EQ(out.planned_size(), 2);
  // Reading the second planned entry shows that the order is kept: cat was added after amy.
  EXPECT_EQ(out.planned(1).home(), "/home/cat");
  ASSERT_EQ(out.refused_size(), 2);
  // Refusals are shifted up by one, so the first enumerator goes out as 1 and stays distinct from
  // 0, which protobuf also reports for a field that was never set.
  EXPECT_EQ(out.refused(0).refusal(), 1);
  EXPECT_EQ(out.refused(0).home(), "/usr/sbin");
  EXPECT_EQ(out.refused(1).refusal(), 6);
}

TEST(SuspensionReply, EnumerationsGoOutAsTheirValuePlusOne) {
  accounts::AccountSuspensionState state;
  state.sites = {{"a.example", true}, {"b.example", false}};
  state.sites_listed = true;
  state.cron_entries = 3;
  state.cron_suspended_entries = 2;
  state.cron_foreign_lines = 1;
  state.logins.logins = {{"shop_a", ops::logins::LoginProtocol::Sftp, true},
                         {"shop_b", ops::logins::LoginProtocol::Ftps, false}};
  // The value 7 differs from the cron counts above, so a count copied from the wrong member would
  // show up.
  state.logins.unrecognised_entries = 7;
  state.password_locked = true;
  state.stored_password = accounts::StoredPassword::Empty;
  const auto out = account_replies::suspension_state_ok(state);
  // Empty goes out as 1, so its own value is 0. Usable, checked at the end on the same state with
  // only this member changed, goes out as 4 from 3. Inserting or reordering enumerators would
  // shift these numbers for the receiver.
  EXPECT_EQ(out.stored_password(), 1);
  ASSERT_EQ(out.logins_size(), 2);
  EXPECT_EQ(out.logins(0).protocol(), 1);
  EXPECT_EQ(out.logins(1).protocol(), 2);
  EXPECT_TRUE(out.logins(0).locked());
  EXPECT_EQ(out.unrecognised_entries(), 7u);
  ASSERT_EQ(out.sites_size(), 2);
  EXPECT_TRUE(out.sites(0).suspended());
  EXPECT_EQ(out.sites(1).domain(), "b.example");
  EXPECT_EQ(out.cron_suspended_entries(), 2u);
  EXPECT_TRUE(out.password_locked());
  state.stored_password = accounts::StoredPassword::Usable;
  EXPECT_EQ(account_replies::suspension_state_ok(state).stored_password(), 4);
}

}  // namespace
}  // namespace qorin::agent::services

// The login operations on a scripted host: which entries are logins, how
// passwd -S is read, which tools run in which order, and who is never culled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fake_host.hpp"
#include "ops/db/fake_host.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/logins/account_logins.hpp"
#include "ops/logins/end_account_sessions.hpp"
#include "ops/logins/set_account_logins_locked.hpp"

namespace qorin::ops::logins {
namespace {

using testing::account;
using testing::exited;
using testing::FakeLoginsHost;
using testing::kDebian;
using Calls = std::vector<std::string>;

const std::string kBase = "root:x:0:0:root:/root:/bin/bash\n"
                          "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";

class Logins : public ::testing::Test {
 protected:
  // passwd -S answers "NAME STATUS ..." from `status` (P when not listed).
  void SetUp() override {
    host_.programs["passwd"] = [this](const std::vector<std::string>& args) {
      const std::string& name = args.at(1);
      auto found = status_.find(name);
      const std::string status = found == status_.end() ? "P" : found->second;
      return LoginsResult<testing::CommandOutcome>(
          exited(0, name + " " + status + " 2026-12-01 0 99999 7 -1\n"));
    };
  }
  FakeLoginsHost host_;
  std::map<std::string, std::string> status_;
};

// ---- account_logins ------------------------------------------------------------------

TEST_F(Logins, EntriesOfTheAccountsUidAreSortedIntoLoginsAndUnrecognisedOnes) {
  host_.passwd = kBase +
                 "shop_web:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n"
                 "shop_b:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n"
                 "shop_a:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n"
                 // the same login twice: reported once
                 "shop_a:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n"
                 // a second entry with the account's own name is never a login
                 "shop:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n"
                 // another account's prefix in the jail: counted, not a login
                 "other_x:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n"
                 // a trailing slash is another home: counted
                 "shop_c:x:1001:1001::/var/lib/qorin-ftps/shop/:/usr/sbin/nologin\n"
                 // a foreign uid in the jail: ignored, not counted
                 "shop_d:x:1002:1002::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  status_ = {{"shop_a", "L"}, {"shop_b", "LK"}, {"shop_web", "NP"}};
  auto set = account_logins(host_, kDebian, account("shop"));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->logins, (std::vector<AccountLogin>{{"shop_a", LoginProtocol::Sftp, true},
                                                    {"shop_b", LoginProtocol::Ftps, true},
                                                    {"shop_web", LoginProtocol::Sftp, false}}));
  EXPECT_EQ(set->unrecognised_entries, 2u);
  EXPECT_EQ(host_.calls, (Calls{"passwd -S shop_a", "passwd -S shop_b", "passwd -S shop_web"}));
}

TEST(LockedStatus, PasswdStatusLinesAreReadByTheirFirstTwoWords) {
  struct Case {
    const char* output;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"shop_a L 2026-12-01 0 99999 7 -1\n", true},
      {"shop_a LK\r\n", true},
      {"shop_a P\n", false},
      {"shop_a PS\n", false},
      {"shop_a NP\n", false},
      {"shop_a N\n", false},
      {"shop_b L\n", std::nullopt},
      {"shop_a\n", std::nullopt},
      {"", std::nullopt},
      {"\nshop_a L\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locked_status(c.output, "shop_a"), c.want) << c.output;
}

TEST_F(Logins, ListingFailuresEndTheListing) {
  host_.passwd = kBase + "shop_a:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  struct Case {
    const char* name;
    std::function<void(FakeLoginsHost&)> steer;
    LoginsError want;
  };
  const Case cases[] = {
      {"account missing", [](FakeLoginsHost& h) { h.passwd = "root:x:0:0::/root:/bin/sh\n"; },
       LoginsError::Kind::AccountUnreadable},
      {"database unreadable", [](FakeLoginsHost& h) { h.passwd_unreadable = true; },
       LoginsError::Kind::AccountUnreadable},
      {"passwd exits 3", [](FakeLoginsHost& h) { h.answer("passwd", exited(3)); },
       LoginsError::tool_failed(3)},
      {"passwd does not start",
       [](FakeLoginsHost& h) {
         h.programs["passwd"] = [](const std::vector<std::string>&) {
           return LoginsResult<testing::CommandOutcome>(core::Err{LoginsError::tool_failed(-1)});
         };
       },
       LoginsError::tool_failed(-1)},
      {"another name first", [](FakeLoginsHost& h) { h.answer("passwd", exited(0, "shop L\n")); },
       LoginsError::Kind::StatusUnreadable},
  };
  for (const auto& c : cases) {
    FakeLoginsHost host = host_;
    c.steer(host);
    auto set = account_logins(host, kDebian, account("shop"));
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error(), c.want) << c.name;
  }
  EXPECT_EQ(LoginsError(LoginsError::tool_failed(-1)).to_string(), "a login tool failed with status -1");
}

// ---- set_account_logins_locked -------------------------------------------------------

TEST_F(Logins, LockingLocksEveryLoginThenKillsTheAccountsProcesses) {
  host_.passwd = kBase + "shop_b:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n"
                         "shop_a:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  host_.processes.found = {7, 0};
  ::testing::internal::CaptureStdout();
  auto outcome = set_account_logins_locked(host_, kDebian, account("shop"), true);
  log::flush();
  const std::string log_text = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->processes_signalled, 7u);
  EXPECT_EQ(host_.calls,
            (Calls{"passwd -S shop_a", "passwd -S shop_b", "usermod --lock shop_a",
                   "usermod --lock shop_b", "root kills 1001:1001", "kill -1 as 1001:1001",
                   "disarm 1001:1001 /home/shop", "kill -1 as 1001:1001", "root kills 1001:1001",
                   "passwd -S shop_a", "passwd -S shop_b"}));
  EXPECT_NE(log_text.find("ended the suspended account's open sessions"), std::string::npos);
  EXPECT_NE(log_text.find("processes_signalled=7"), std::string::npos) << log_text;
}

// The account's group is ended with it, so it must be its own: a user
// whose primary group another user shares is refused before any login
// changes, and nothing is signalled.
TEST_F(Logins, AUserWithoutAGroupOfItsOwnIsNeitherLockedNorCulled) {
  struct Case {
    const char* name;
    std::string passwd;
    std::string group;
  };
  const Case cases[] = {
      {"another user's primary group too", kBase + "other:x:1002:1001::/home/other:/bin/sh\n",
       "shop:x:1001:\n"},
      {"a member", kBase, "shop:x:1001:other\n"},
      {"a group of another name", kBase, "clients:x:1001:\n"},
  };
  for (const auto& c : cases) {
    FakeLoginsHost host = host_;
    host.passwd = c.passwd;
    host.group = c.group;
    host.processes.found = {3};
    auto outcome = set_account_logins_locked(host, kDebian, account("shop"), true);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), LoginsError(LoginsError::Kind::AccountUnreadable)) << c.name;
    EXPECT_EQ(host.calls, Calls{}) << c.name;
  }
}

TEST_F(Logins, UnlockingNeverKillsAndCarriesNoCount) {
  host_.passwd = kBase + "shop_a:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  host_.processes.found = {3};
  auto outcome = set_account_logins_locked(host_, kDebian, account("shop"), false);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->processes_signalled);
  EXPECT_EQ(host_.calls, (Calls{"passwd -S shop_a", "usermod --unlock shop_a", "passwd -S shop_a"}));
}

// The count is what root's first kill reached; what outlives every round,
// or a kill that cannot be sent, fails the lock (the logins stay locked).
TEST_F(Logins, TheCullDecidesTheCountOrTheError) {
  struct Case {
    std::vector<std::uint32_t> found;
    std::optional<accounts::ProcessCullError> kill_error;
    std::optional<std::uint32_t> count;
    std::string error;
  };
  const Case cases[] = {
      {{}, std::nullopt, 0u, ""},
      {{12, 4, 0}, std::nullopt, 12u, ""},
      {{5}, accounts::ProcessCullError::kill_failed("fork failed: errno 11"), std::nullopt,
       "the session cull failed with status -1"},
      {{5, 2}, std::nullopt, std::nullopt, "2 processes of the hosting account outlived the session cull"},
  };
  for (const auto& c : cases) {
    FakeLoginsHost host = host_;
    host.processes.found = c.found;
    host.processes.kill_error = c.kill_error;
    auto outcome = set_account_logins_locked(host, kDebian, account("shop"), true);
    if (c.count) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      EXPECT_EQ(outcome->processes_signalled, c.count);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), c.error);
    }
  }
}

TEST_F(Logins, AUsermodFailureStopsAtThatLogin) {
  host_.passwd = kBase + "shop_a:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n"
                         "shop_b:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  host_.answer("usermod", exited(6));
  auto outcome = set_account_logins_locked(host_, kDebian, account("shop"), true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), LoginsError::tool_failed(6));
  EXPECT_EQ(host_.calls, (Calls{"passwd -S shop_a", "passwd -S shop_b", "usermod --lock shop_a"}));
}

// Root, system users and entries homed elsewhere are refused before any
// login is changed and before any kill could take their uid.
TEST_F(Logins, NonHostingNamesAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::string entry;  // the name's own entry; its login in the jail follows
    LoginsError want;
  };
  const Case cases[] = {
      {"root", "root:x:0:0:root:/home/root:/bin/bash\n", LoginsError::Kind::RootAccount},
      {"daemon", "daemon:x:1:1:daemon:/home/daemon:/usr/sbin/nologin\n",
       LoginsError::Kind::AccountUnreadable},
      {"syslog", "syslog:x:999:999::/home/syslog:/usr/sbin/nologin\n",
       LoginsError::Kind::AccountUnreadable},
      {"gidzero", "gidzero:x:1005:0::/home/gidzero:/usr/sbin/nologin\n",
       LoginsError::Kind::AccountUnreadable},
      {"shop", "shop:x:1001:1001::/home/shop/:/usr/sbin/nologin\n", LoginsError::Kind::ForeignHome},
      {"shop", "shop:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n",
       LoginsError::Kind::ForeignHome},
      {"nobody", "", LoginsError::Kind::AccountUnreadable},
  };
  for (const auto& c : cases) {
    const auto entries = core::process::system_accounts(c.entry);
    const std::string uid = entries.empty() ? "1001" : std::to_string(entries[0].uid);
    for (const bool locked : {true, false}) {
      FakeLoginsHost host = host_;
      // A login of the name in its jail, so a wrong order would run usermod.
      host.passwd = c.entry + c.name + "_a:x:" + uid + ":" + uid + "::/var/lib/qorin-sftp/" +
                    c.name + ":/bin/sh\n";
      auto outcome = set_account_logins_locked(host, kDebian, account(c.name), locked);
      ASSERT_FALSE(outcome) << c.entry;
      EXPECT_EQ(outcome.error(), c.want) << c.entry;
      EXPECT_EQ(host.calls, Calls{}) << c.entry;
      auto culled = end_account_sessions(host, kDebian, account(c.name));
      ASSERT_FALSE(culled);
      EXPECT_EQ(culled.error(), c.want) << c.entry;
      EXPECT_EQ(host.calls, Calls{}) << c.entry;
    }
  }
}

TEST_F(Logins, TheIdFloorsComeFromLoginDefs) {
  host_.passwd = kBase;
  host_.login_defs = "UID_MIN  2000\nGID_MIN 500\n";
  auto outcome = set_account_logins_locked(host_, kDebian, account("shop"), true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), LoginsError::Kind::AccountUnreadable);
  host_.login_defs = "UID_MIN 1001\nGID_MIN 1001\n";
  EXPECT_TRUE(set_account_logins_locked(host_, kDebian, account("shop"), true));
}

// Locking ends a busy account's processes rather than queue; a holder that
// never lets go leaves it refused with no login changed. Unlocking waits
// its turn and changes nothing at all.
TEST_F(Logins, ABusyAccountsProcessesAreEndedAndAHolderThatHoldsOnLeavesItRefused) {
  auto held = accounts::take_account_lock(account("shop"));
  ASSERT_TRUE(held);
  auto unlocking = set_account_logins_locked(host_, kDebian, account("shop"), false);
  ASSERT_FALSE(unlocking);
  EXPECT_EQ(host_.passwd_reads, 0);
  EXPECT_TRUE(host_.calls.empty());
  accounts::testing::set_precedence_wait(std::chrono::milliseconds(0));
  auto outcome = set_account_logins_locked(host_, kDebian, account("shop"), true);
  accounts::testing::set_precedence_wait(accounts::kPrecedenceWait);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "another operation is already running for the hosting account");
  EXPECT_THAT(host_.calls, ::testing::Not(::testing::Contains(::testing::HasSubstr("usermod"))));
  held.reset();
  host_.calls.clear();
  // A failure releases the lock too.
  host_.processes.found = {1};
  host_.processes.kill_error = accounts::ProcessCullError::kill_failed("fork failed: errno 11");
  EXPECT_FALSE(set_account_logins_locked(host_, kDebian, account("shop"), true));
  host_.processes.kill_error.reset();
  host_.processes.found = {0};
  EXPECT_TRUE(set_account_logins_locked(host_, kDebian, account("shop"), true));
}

// A lock ends the account's database sessions as well (a session of its
// user may run from any uid, the agent's own dump among what works in its
// databases): at each round while the account is busy, and once more when
// it has the lock. The set-id walk runs once, not at every round.
TEST_F(Logins, ALockEndsTheAccountsDatabaseSessionsAndWalksOnce) {
  const std::string listing =
      "SELECT ID, USER, DB FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND (DB LIKE "
      "'shop\\_%' OR USER LIKE 'shop\\_%')";
  db::testing::FakeDbHost db_host;
  db_host.answer(listing, "21\tnobody_user_of_shop\tshop_db\n");
  auto held = accounts::take_account_lock(account("shop"));
  ASSERT_TRUE(held);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    held.reset();
  });
  host_.processes.found = {0};
  auto outcome = set_account_logins_locked(host_, kDebian, account("shop"), true, &db_host);
  holder.join();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto rounds = std::count(db_host.statements.begin(), db_host.statements.end(), listing);
  EXPECT_GE(rounds, 3);  // at least two rounds while held, and one under the lock
  EXPECT_EQ(std::count(db_host.statements.begin(), db_host.statements.end(), "KILL HARD CONNECTION 21"), rounds);
  EXPECT_EQ(std::count_if(host_.calls.begin(), host_.calls.end(),
                          [](const std::string& call) { return call.rfind("disarm", 0) == 0; }),
            2);  // the first round's, and the lock's own
}

}  // namespace
}  // namespace qorin::ops::logins

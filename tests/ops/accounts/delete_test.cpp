// An account's deletion on scripted hosts: the order of its steps across
// the areas, where each failure stops it, who is never deleted, the crontab
// removal's reading of the tool, and the kill-then-userdel rounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "area_hosts.hpp"
#include "ops/db/drop_account_databases.hpp"
#include "fake_host.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {
namespace {

using testing::account;
using testing::AreaHosts;
using testing::exited;
using testing::FakeSystemHost;
using testing::kDebian;
using Calls = std::vector<std::string>;

// Root's kill and the kill as the account, as the fake records them.
const std::string kRoot = "root kills 1001:1001";
const std::string kKill = "kill -1 as 1001:1001";

// The calls of one cull: root's kill, and each round's kill as the account
// followed by root's; every cull runs one round at least.
Calls cull(int rounds = 1) {
  Calls calls{kRoot};
  for (int i = 0; i < rounds; ++i) {
    calls.push_back(kKill);
    calls.push_back(kRoot);
  }
  return calls;
}

// The hosting-account check: the password database, then the group one.
const Calls kGate{"read /etc/passwd", "read /etc/group"};
// The set-id bits of the account's files go inside its first cull, once
// root's kill and one kill as the account have gone out, before the rounds.
const Calls kDisarm{"disarm 1001:1001 /home/shop"};
Calls disarming_cull() {
  Calls calls{kRoot, kKill, kDisarm.front()};
  const Calls rounds = cull();
  calls.insert(calls.end(), rounds.begin() + 1, rounds.end());
  return calls;
}
// The home and the mail spool, removed by the agent after userdel when the
// account owns them (none here: the fake host lists no entry there).
const Calls kPaths{"lstat /home/shop", "lstat /var/mail/shop"};

// The lists joined in order.
Calls then(std::initializer_list<Calls> parts) {
  Calls joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

class Deletion : public ::testing::Test {
 protected:
  Deletion() : host_(std::make_shared<FakeSystemHost>()), ops_(host_, kDebian) {}
  // userdel answers these statuses in turn (the last one from then on).
  void userdel_answers(std::vector<int> statuses) {
    host_->programs["userdel"] = [statuses, n = std::size_t{0}](const std::vector<std::string>&) mutable {
      const int status = statuses[std::min(n++, statuses.size() - 1)];
      return AccountResult<core::process::CommandOutcome>(
          exited(status, "", status == 8 ? "userdel: user shop is currently used by process 4242\n" : ""));
    };
  }
  std::shared_ptr<FakeSystemHost> host_;
  AccountOperations ops_;
};

class WholeDeletion : public ::testing::Test {
 protected:
  WholeDeletion() : host_(std::make_shared<FakeSystemHost>()), ops_(host_, kDebian) {
    host_->sizes["/home/shop"] = 123456;
  }
  AccountResult<std::uint64_t> remove(std::string_view name = "shop") {
    return ops_.delete_account(account(name), areas_.php, areas_.db, areas_.sftp, areas_.ftps,
                               areas_.logins);
  }
  std::shared_ptr<FakeSystemHost> host_;
  AccountOperations ops_;
  AreaHosts areas_;
};

TEST_F(WholeDeletion, RemovesEachAreasPartInOrderThenTheUserAndAnswersTheEarlierSize) {
  areas_.db.databases({"shop_a", "shop_b", "other_c"});
  areas_.db.answer("SELECT User FROM mysql.user WHERE Host = 'localhost'", "shop_u\nother_u\n");
  areas_.sftp.passwd += "shop_web:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  areas_.logins.passwd += "shop_web:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  areas_.logins.answer("passwd", exited(0, "shop_web P\n"));
  // Two processes run; the first kill ends them.
  host_->processes.found = {2, 0};
  auto size = remove();
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, 123456u);
  EXPECT_EQ(host_->calls,
            then({kGate, disarming_cull(), cull(), {"record deleting/shop", "crontab -u shop -r",
                   "crontab -u shop -r"}, kGate, {"record ids"}, cull(),
                   {"userdel shop"}, cull(), kPaths, {"forget restores shop 1001", "unrecord deleting/shop"}}));
  // Only the ids stay recorded, as handed out: no later account gets them.
  EXPECT_EQ(host_->records, (std::map<std::string, std::string>{{"ids", "uid 1001\ngid 1001\n"}}));
  // The logins were locked between the first two readings of the processes.
  EXPECT_EQ(areas_.logins.calls, (Calls{"passwd -S shop_web", "usermod --lock shop_web"}));
  EXPECT_THAT(areas_.db.statements,
              ::testing::Contains("DROP DATABASE `shop_a`"));
  EXPECT_THAT(areas_.db.statements,
              ::testing::Contains("DROP USER IF EXISTS 'shop_u'@'localhost'"));
  EXPECT_THAT(areas_.sftp.calls, ::testing::Contains("userdel --force shop_web"));
  // Every php version's pool was looked for.
  EXPECT_FALSE(areas_.php.calls().empty());
  // The lock is free again.
  EXPECT_TRUE(take_account_lock(account("shop")));
}

TEST_F(WholeDeletion, EachFailingAreaStopsItsStepAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::function<void(AreaHosts&, FakeSystemHost&)> steer;
    std::string prefix;
    Calls system_calls;  // what ran on the system host
    bool databases_kept = false;
  };
  const Calls killed = then({kGate, disarming_cull(), cull(), {"record deleting/shop"}});
  const Calls first_crontab = then({killed, {"crontab -u shop -r"}});
  const Case cases[] = {
      {"databases",
       [](AreaHosts& a, FakeSystemHost&) { a.db.fail("SHOW DATABASES", db::DbError::client_failed(1)); },
       "the account's databases could not be removed: ", killed},
      // A login that cannot be locked stops the deletion before anything
      // is removed.
      {"login lock",
       [](AreaHosts& a, FakeSystemHost&) {
         a.logins.passwd += "shop_up:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n";
         a.logins.answer("passwd", exited(0, "shop_up P\n"));
         a.logins.answer("usermod", exited(6));
       },
       "the account's sftp logins could not be removed: a login tool failed with status 6",
       then({kGate, disarming_cull()}), true},
      // Processes that cannot be ended: the databases stay.
      {"kill",
       [](AreaHosts&, FakeSystemHost& h) {
         h.processes.found = {1};
         h.processes.kill_error = ProcessCullError::kill_failed("fork failed: errno 11");
       },
       "the account's processes could not be ended: could not send the kill as the account: fork "
       "failed: errno 11",
       then({kGate, {kRoot, kKill}, kDisarm, {kKill}}),
       true},
      {"sftp", [](AreaHosts& a, FakeSystemHost&) { a.sftp.passwd_unreadable = true; },
       "the account's sftp logins could not be removed: ", killed},
      {"ftps",
       [](AreaHosts& a, FakeSystemHost&) {
         ON_CALL(a.ftps, account_logins(::testing::_, ::testing::_, ::testing::_))
             .WillByDefault(::testing::Return(ftps::FtpsResult<std::vector<core::validation::FtpsUserName>>(
                 core::Err{ftps::FtpsError::tool_failed(1)})));
       },
       "the account's ftps logins could not be removed: ", killed},
      {"crontab",
       [](AreaHosts&, FakeSystemHost& h) {
         h.answer("crontab", exited(1, "", "crontab: cannot open spool\n"));
       },
       "/usr/bin/crontab failed with status 1", first_crontab},
      {"pools",
       [](AreaHosts& a, FakeSystemHost&) {
         a.php.read_error = php::PhpOpError(php::PhpOpError::Write{"disk full"});
       },
       "the account's php-fpm pools could not be removed: ", first_crontab},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeSystemHost>();
    AccountOperations ops(host, kDebian);
    AreaHosts areas;
    c.steer(areas, *host);
    auto r = ops.delete_account(account("shop"), areas.php, areas.db, areas.sftp, areas.ftps,
                                areas.logins);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind() == AccountError::Kind::CommandFailed ? r.error().to_string()
                                                                     : r.error().to_string().substr(0, c.prefix.size()),
              c.prefix)
        << c.name << ": " << r.error().to_string();
    // The user is never removed; the account's processes are ended, and
    // its logins locked, before its databases are dropped.
    EXPECT_EQ(host->calls, c.system_calls) << c.name;
    if (c.databases_kept) {
      // Stopped before anything was removed: nothing to finish later.
      EXPECT_TRUE(areas.db.statements.empty()) << c.name;
      EXPECT_TRUE(host->records.empty()) << c.name;
    } else {
      // The deletion was recorded before its first removal, and stays so.
      EXPECT_EQ(host->records["deleting/shop"], "uid 1001\ngid 1001\n") << c.name;
    }
    // A repeat with the cause gone completes, and the deletion's record goes.
    AreaHosts healthy;
    host->answer("crontab", exited(0));
    host->processes.kill_error.reset();
    host->processes.found.clear();
    EXPECT_TRUE(ops.delete_account(account("shop"), healthy.php, healthy.db, healthy.sftp,
                                   healthy.ftps, healthy.logins))
        << c.name;
    EXPECT_FALSE(host->records.contains("deleting/shop")) << c.name;
  }
}

// Root, system users, a home with a trailing slash and a login share the
// account tools with hosting accounts: none of them is ever deleted, and
// nothing of any area is touched for them.
TEST_F(WholeDeletion, NonHostingNamesAreNotFoundBeforeAnythingIsRemoved) {
  host_->passwd += "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
                   "syslog:x:999:999::/home/syslog:/usr/sbin/nologin\n"
                   "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
                   "slash:x:1003:1003::/home/slash/:/usr/sbin/nologin\n"
                   "shop_web:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  for (const char* name : {"root", "daemon", "syslog", "nobody", "slash", "shop_web"}) {
    host_->calls.clear();
    auto r = remove(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), AccountError::not_found(name));
    EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "read /etc/group"})) << name;
  }
  EXPECT_TRUE(areas_.db.statements.empty());
  EXPECT_TRUE(areas_.sftp.calls.empty());
  EXPECT_TRUE(areas_.php.calls().empty());
}

// The deletion ends a busy account's work (its processes, its sessions on
// the database server) rather than queue; a holder that never lets go
// leaves it refused, with nothing of the account removed.
TEST_F(WholeDeletion, ABusyAccountsWorkIsEndedAndAHolderThatHoldsOnLeavesItRefused) {
  {
    testing::set_precedence_wait(std::chrono::milliseconds(0));
    auto held = take_account_lock(account("shop"));
    ASSERT_TRUE(held);
    host_->processes.found = {1, 0};
    auto r = remove();
    testing::set_precedence_wait(kPrecedenceWait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "another operation is already running for account 'shop'");
    EXPECT_THAT(host_->calls, ::testing::Contains("kill -1 as 1001:1001"));
    EXPECT_THAT(host_->calls, ::testing::Not(::testing::Contains("record deleting/shop")));
    EXPECT_EQ(areas_.db.statements,
              (Calls{"SELECT ID, USER, DB FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND (DB "
                     "LIKE 'shop\\_%' OR USER LIKE 'shop\\_%')"}));
    host_->calls.clear();
    areas_.db.statements.clear();
  }
  // After a failure the lock is free for the next deletion.
  host_->answer("userdel", exited(12));
  EXPECT_FALSE(remove());
  host_->answer("userdel", exited(0));
  EXPECT_TRUE(remove());
}

// A session the deletion ended that stays in the server (its rollback goes
// on) is Busy with what it waits for, nothing dropped, the user and its
// home kept; the repeat, once the rollback is done, completes.
TEST_F(WholeDeletion, ADatabaseStillRollingBackIsBusyAndTheRepeatCompletes) {
  const std::string sessions =
      "SELECT ID, USER, DB FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND (DB "
      "LIKE 'shop\\_%' OR USER LIKE 'shop\\_%')";
  areas_.db.databases({"shop_a"});
  areas_.db.answer(sessions, "41\tshop_u\tshop_a\n");
  db::testing::set_sessions_end_budget(std::chrono::milliseconds(300));
  auto r = remove();
  db::testing::set_sessions_end_budget(db::kSessionsEndBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AccountError::Kind::Busy);
  EXPECT_EQ(r.error().to_string(),
            "another operation is already running for account 'shop': the database server is still rolling "
            "back the account's ended transactions; repeat the deletion once they are done");
  EXPECT_THAT(host_->calls, ::testing::Not(::testing::Contains("userdel --remove shop")));
  EXPECT_THAT(areas_.db.statements, ::testing::Not(::testing::Contains("DROP DATABASE `shop_a`")));
  areas_.db.answer(sessions, "");
  EXPECT_TRUE(remove());
}

TEST_F(WholeDeletion, AMissingHomeMeasuresZeroAndTheDeletionGoesOn) {
  host_->sizes.clear();
  auto size = remove();
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, 0u);
  const Calls tail = then({{"userdel shop"}, cull(), kPaths, {"forget restores shop 1001", "unrecord deleting/shop"}});
  ASSERT_GE(host_->calls.size(), tail.size());
  EXPECT_EQ(Calls(host_->calls.end() - static_cast<std::ptrdiff_t>(tail.size()), host_->calls.end()), tail);
}

// A user the agent did not make (useradd before the agent, a migrated
// customer) has ids the record of handed-out ids never saw: the deletion
// raises the record to them before userdel frees them, and never lowers it.
TEST_F(WholeDeletion, TheDeletedIdsAreRecordedAsHandedOutBeforeUserdel) {
  struct Case {
    std::optional<std::string> record;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "uid 1001\ngid 1001\n"},
      {"uid 1000\ngid 1000\n", "uid 1001\ngid 1001\n"},
      {"uid 900\ngid 3000\n", "uid 1001\ngid 3000\n"},
      {"uid 2000\ngid 2000\n", "uid 2000\ngid 2000\n"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeSystemHost>();
    if (c.record) host->records["ids"] = *c.record;
    const AccountOperations ops(host, kDebian);
    AreaHosts areas;
    ASSERT_TRUE(ops.delete_account(account("shop"), areas.php, areas.db, areas.sftp, areas.ftps,
                                   areas.logins));
    EXPECT_EQ(host->records["ids"], c.want) << c.want;
    const auto written = std::find(host->calls.begin(), host->calls.end(), "record ids");
    const auto userdel = std::find(host->calls.begin(), host->calls.end(), "userdel shop");
    EXPECT_EQ(written != host->calls.end(), c.record != c.want) << c.want;
    if (written != host->calls.end()) {
      EXPECT_LT(written, userdel) << c.want;
    }
  }
  // A record that is not in its form stops the deletion before userdel.
  host_->records["ids"] = "uid x\n";
  auto r = remove();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AccountError::Kind::HostState);
  EXPECT_THAT(host_->calls, ::testing::Not(::testing::Contains("userdel shop")));
}

// ---- deletions cut short ----------------------------------------------------------

constexpr const char* kGone = "root:x:0:0:root:/root:/bin/bash\n";

// userdel rewrote the password database and was cut before it removed the
// home: the next deletion finds the record and no user, and removes what the
// recorded uid still owns.
TEST_F(WholeDeletion, ADeletionCutAfterThePasswordDatabaseIsFinishedByTheNext) {
  host_->passwd = kGone;
  host_->group = "root:x:0:\nshop:x:1001:\n";
  host_->records["deleting/shop"] = "uid 1001\ngid 1001\n";
  host_->entries["/home/shop"] = {1, 1001, 1001, false, true};
  host_->entries["/var/mail/shop"] = {1, 1001, 8, false, false};
  auto size = remove();
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, 123456u);
  EXPECT_EQ(host_->calls,
            then({{"read /etc/passwd"}, cull(), {"read /etc/group", "groupdel shop",
                   "lstat /etc/shadow",
                   "lstat /etc/gshadow", "lstat /home/shop", "rm /home/shop",
                   "lstat /var/mail/shop", "rm /var/mail/shop", "forget restores shop 1001",
                   "unrecord deleting/shop"}}));
  EXPECT_TRUE(host_->records.empty());
  // None of the other areas is asked again: their steps ran before userdel.
  EXPECT_TRUE(areas_.db.statements.empty());
  EXPECT_TRUE(areas_.sftp.calls.empty());

  // Done: the name is unknown now, as for any other.
  host_->calls.clear();
  auto again = remove();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AccountError::not_found("shop"));
  EXPECT_TRUE(host_->removed_trees.size() == 2);
}

// What a cut deletion's finish may remove, and what it must leave.
TEST_F(WholeDeletion, OnlyARecordedDeletionRemovesAHomeAndOnlyWhatItsUidOwns) {
  struct Case {
    const char* name;
    std::string passwd;
    std::optional<std::string> record;
    std::optional<HomeMetadata> home;
    std::string group;
    std::string want;  // empty: success
    std::vector<std::string> removed;
  };
  const std::string rec = "uid 1001\ngid 1001\n";
  const HomeMetadata owned{1, 1001, 1001, false, true};
  const Case cases[] = {
      {"no deletion started", kGone, std::nullopt, owned, "", "account 'shop' was not found", {}},
      {"the home is someone else's", kGone, rec, HomeMetadata{1, 1005, 1005, false, true}, "", "",
       {}},
      {"a link in the home's place", kGone, rec, HomeMetadata{1, 0, 0, true, false}, "", "", {}},
      {"a link of the old uid is removed, not followed", kGone, rec,
       HomeMetadata{1, 1001, 1001, true, false}, "", "", {"/home/shop"}},
      {"nothing left but the record", kGone, rec, std::nullopt, "", "", {}},
      {"the group already has another gid", kGone, rec, owned, "shop:x:1200:\n", "",
       {"/home/shop"}},
      {"the name belongs to a user that is not a hosting account",
       "shop:x:0:0::/root:/bin/bash\n", rec, owned, "", "account 'shop' was not found", {}},
      {"a record not in its form", kGone, std::string("uid 1001\n"), owned, "",
       "could not inspect a home directory or the password database: could not read "
       "/var/lib/qorin-accounts/deleting/shop",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeSystemHost>();
    AccountOperations ops(host, kDebian);
    AreaHosts areas;
    host->passwd = c.passwd;
    host->group = c.group;
    if (c.record) host->records["deleting/shop"] = *c.record;
    if (c.home) host->entries["/home/shop"] = *c.home;
    host->answer("id", exited(1));
    auto r = ops.delete_account(account("shop"), areas.php, areas.db, areas.sftp, areas.ftps,
                                areas.logins);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want);
    EXPECT_EQ(host->removed_trees, c.removed);
    for (const auto& call : host->calls) EXPECT_NE(call.rfind("groupdel", 0), 0u) << call;
    if (c.want.empty()) {
      EXPECT_TRUE(host->records.empty());
    }
  }
}

// At start-up, each recorded deletion whose user is gone is finished; one
// whose user is still there waits for the next DeleteAccount, which runs
// every step again.
TEST_F(WholeDeletion, StartUpFinishesOnlyTheDeletionsWhoseUserIsGone) {
  host_->passwd = std::string(kGone) + "blog:x:1002:1002::/home/blog:/usr/sbin/nologin\n";
  host_->records["ids"] = "uid 1002\ngid 1002\n";
  host_->records["deleting/shop"] = "uid 1001\ngid 1001\n";
  host_->records["deleting/blog"] = "uid 1002\ngid 1002\n";
  host_->entries["/home/shop"] = {1, 1001, 1001, false, true};
  host_->entries["/home/blog"] = {1, 1002, 1002, false, true};
  EXPECT_EQ(ops_.finish_cut_deletions(), 1u);
  EXPECT_EQ(host_->removed_trees, (std::vector<std::string>{"/home/shop"}));
  // The finished deletion's restores go with it, the waiting one's stay.
  EXPECT_THAT(host_->calls, ::testing::Contains("forget restores shop 1001"));
  EXPECT_THAT(host_->calls, ::testing::Not(::testing::Contains(::testing::StartsWith("forget restores blog"))));
  EXPECT_EQ(host_->records.count("deleting/shop"), 0u);
  EXPECT_EQ(host_->records.count("deleting/blog"), 1u);
  EXPECT_EQ(host_->records.count("ids"), 1u);
}

TEST_F(Deletion, ACrontabThatIsAlreadyGoneIsNoFailure) {
  struct Case {
    core::process::CommandOutcome crontab;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {exited(0), ""},
      {exited(1, "", "no crontab for shop\n"), ""},
      {exited(1, "", "crontab: cannot open spool: Permission denied\n"),
       "/usr/bin/crontab failed with status 1"},
      {exited(-1), "/usr/bin/crontab failed with status -1"},
  };
  for (const auto& c : cases) {
    host_->calls.clear();
    host_->answer("crontab", c.crontab);
    auto r = ops_.remove_crontab(account("shop"));
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want) << c.crontab.stderr;
    EXPECT_EQ(host_->calls, Calls{"crontab -u shop -r"});
  }
  host_->programs["crontab"] = [](const std::vector<std::string>&) {
    return AccountResult<core::process::CommandOutcome>(
        core::Err{AccountError::command_not_started("/usr/bin/crontab", "No such file or directory")});
  };
  EXPECT_EQ(ops_.remove_crontab(account("shop")).error().kind(), AccountError::Kind::CommandNotStarted);
}

TEST_F(Deletion, AUserStillBusyAfterTheKillIsKilledAgainUpToThreeRounds) {
  const Calls del{"userdel shop"};
  struct Case {
    std::vector<int> userdel;
    Calls calls;
    std::string want;
  };
  // Once userdel succeeded, the processes are ended once more.
  const Case cases[] = {
      {{0}, then({cull(), del, cull(), kPaths}), ""},
      {{8, 0}, then({cull(), del, cull(), del, cull(), kPaths}), ""},
      {{8, 8, 0}, then({cull(), del, cull(), del, cull(), del, cull(), kPaths}), ""},
      {{8, 8, 8, 0}, then({cull(), del, cull(), del, cull(), del}), "/usr/sbin/userdel failed with status 8"},
      // Any other refusal is not retried.
      {{12}, then({cull(), del}), "/usr/sbin/userdel failed with status 12"},
      {{8, 6}, then({cull(), del, cull(), del}), "/usr/sbin/userdel failed with status 6"},
  };
  for (const auto& c : cases) {
    host_->calls.clear();
    userdel_answers(c.userdel);
    auto r = ops_.kill_and_remove_user(account("shop"), {1001, 1001});
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want);
    EXPECT_EQ(host_->calls, c.calls);
  }
}

// A process that userdel's check did not see (one chrooted inside a user
// namespace of its own) is found after userdel and killed as the freed
// uid; one that cannot be ended fails the deletion even then.
TEST_F(Deletion, WhatOutlivesUserdelIsKilledAfterIt) {
  const Calls del{"userdel shop"};
  struct Case {
    std::vector<std::uint32_t> found;
    std::optional<ProcessCullError> kill_error;
    Calls calls;
    std::string want;
  };
  const Case cases[] = {
      {{4, 0, 2, 0}, std::nullopt, then({cull(), del, cull(), kPaths}), ""},
      {{0, 0, 3}, std::nullopt, then({cull(), del, cull(kProcessKillRounds)}),
       "the account's processes could not be ended: 3 processes of the account still ran after 60 kills"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeSystemHost>();
    host->processes.found = c.found;
    host->processes.kill_error = c.kill_error;
    const AccountOperations ops(host, kDebian);
    auto r = ops.kill_and_remove_user(account("shop"), {1001, 1001});
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want);
    EXPECT_EQ(host->calls, c.calls);
    // Nothing of the account may start a process any more: whatever a root
    // parent started after a kill counts too.
    for (const auto& late_after : host->processes.started_by) EXPECT_EQ(late_after, std::nullopt);
  }
}

// The ids come from the password database as the hosting-account check
// read them: the kill takes the account's group as well as its uid.
TEST_F(Deletion, TheKillTakesTheAccountsUidAndGroup) {
  host_->passwd = "shop:x:1001:1500::/home/shop:/usr/sbin/nologin\n";
  host_->group = "shop:x:1500:\n";
  host_->processes.found = {1, 0};
  auto ids = ops_.hosting_account_ids(account("shop"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (core::privs::AccountIds{1001, 1500}));
  auto ended = ops_.kill_account_processes(*ids, LateStarters::KilledOnly);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, 1u);
  EXPECT_THAT(host_->calls, ::testing::Contains("kill -1 as 1001:1500"));
}

}  // namespace
}  // namespace qorin::ops::accounts

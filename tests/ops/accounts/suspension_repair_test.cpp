// The suspension state and the home-group repair on scripted hosts: what is
// read in which order, how each tool's output is judged, which homes are
// refused and why, and that a report-only run changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cron/fake_host.hpp"
#include "../logins/fake_host.hpp"
#include "../sites/fake_host.hpp"
#include "core/log.hpp"
#include "fake_host.hpp"
#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {
namespace {

using testing::account;
using testing::exited;
using testing::FakeSystemHost;
using testing::kDebian;
using Calls = std::vector<std::string>;

// Builds the metadata of a real directory: the two flags are not a symlink and is a directory.
// Device 7 stands for the filesystem that holds /home in these tests, so a test passes another
// number to put a home on a different mount.
HomeMetadata dir(std::uint32_t uid, std::uint32_t gid, std::uint64_t device = 7) {
  return {device, uid, gid, false, true};
}

// ---- suspension_state ----------------------------------------------------------------

class Suspension : public ::testing::Test {
 public:
  Suspension() : host_(std::make_shared<FakeSystemHost>()), ops_(host_, kDebian) {
    // The replies describe a locked account: status L from passwd, and "!" in the password field
    // of the shadow line. A test that needs another state calls answer again with the same program
    // name.
    host_->answer("passwd", exited(0, "shop L 2026-12-01 0 99999 7 -1\n"));
    host_->answer("getent", exited(0, "shop:!:20000:0:99999:7:::\n"));
    // The logins fake keeps its own passwd text, so shop_up is added to this copy and
    // host_->passwd stays without it. The login shares uid 1001 with the account it belongs to.
    logins_.passwd = host_->passwd +
                     "shop_up:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n";
    logins_.answer("passwd", logins::testing::exited(0, "shop_up LK 2026-12-01\n"));
    // Two lines, a MAILTO setting and a blank one, neither of which is a job. They give the zero
    // entries and two foreign lines expected below.
    cron_.crontab = "MAILTO=\"\"\n\n";
  }

  // Runs the operation against the fakes as they stand at the call, so a test steers them first
  // and then calls this.
  AccountResult<AccountSuspensionState> state(std::string_view name = "shop") {
    return ops_.suspension_state(account(name), sites_, cron_, logins_);
  }

  // Declared before ops_ because members are initialised in this order and ops_ is built from
  // host_. Both share the one fake, so later changes through host_ reach the operations. The
  // members are public because the failure cases reach them through a Suspension reference, which
  // protected access would refuse in a derived test class.
  std::shared_ptr<FakeSystemHost> host_;
  AccountOperations ops_;
  sites::testing::FakeSiteHost sites_;
  cron::testing::FakeCronHost cron_;
  logins::testing::FakeLoginsHost logins_;
};

TEST_F(Suspension, GathersEveryAreasFactsAndThePasswordState) {
  auto s = state();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->sites.empty());
  EXPECT_TRUE(s->sites_listed);
  EXPECT_EQ(s->cron_entries, 0u);
  EXPECT_EQ(s->cron_foreign_lines, 2u);
  EXPECT_EQ(s->logins.logins,
            (std::vector<logins::AccountLogin>{{"shop_up", logins::LoginProtocol::Ftps, true}}));
  EXPECT_TRUE(s->password_locked);
  // The lock state and the stored password are separate facts from separate tools: "L" comes from
  // passwd -S, while "!" from getent shadow holds no usable hash.
  EXPECT_EQ(s->stored_password, StoredPassword::NoPassword);
  // The exact order on the accounts host: both files are read before any tool runs. What the cron
  // and logins fakes are asked does not show up in this list.
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "read /etc/group", "passwd -S shop",
                                 "getent shadow shop"}));
}

TEST_F(Suspension, OnlyAStatusBeginningWithLIsLocked) {
  struct Case {
    const char* output;
    bool locked;
  };
  // The second field decides by its first letter, so LK counts as locked while P, NP and PS do
  // not. Output that ends right after the status is enough.
  const Case cases[] = {{"shop L\n", true}, {"shop LK 2026\n", true}, {"shop P\n", false},
                        {"shop NP\n", false}, {"shop PS\n", false}};
  for (const auto& c : cases) {
    host_->answer("passwd", exited(0, c.output));
    auto s = state();
    ASSERT_TRUE(s) << c.output;
    EXPECT_EQ(s->password_locked, c.locked) << c.output;
  }
}

TEST_F(Suspension, EachFailingSourceEndsTheReportWithItsOwnKind) {
  struct Case {
    const char* name;
    std::function<void(Suspension&)> steer;
    // Compared as a prefix, so the detail after the cron message's colon is left open.
    std::string want;
  };
  // "shopx L" begins with the right letters but names another account, so the name has to match as
  // a whole field. "shop" alone carries no status. Exit status 3 is reported as a failed command,
  // not as unreadable output.
  const Case cases[] = {
      {"cron unreadable",
       [](Suspension& t) { t.cron_.read_error = cron::CronError::crontab_refused(1); },
       "the account's crontab could not be inspected: "},
      {"logins unreadable", [](Suspension& t) { t.logins_.passwd_unreadable = true; },
       "the account's sftp logins could not be inspected: the hosting account could not be read "
       "from the password database"},
      {"another name", [](Suspension& t) { t.host_->answer("passwd", exited(0, "shopx L\n")); },
       "could not read the output of /usr/bin/passwd"},
      {"one field", [](Suspension& t) { t.host_->answer("passwd", exited(0, "shop\n")); },
       "could not read the output of /usr/bin/passwd"},
      {"passwd refuses", [](Suspension& t) { t.host_->answer("passwd", exited(3)); },
       "/usr/bin/passwd failed with status 3"},
  };
  for (const auto& c : cases) {
    host_->calls.clear();
    // All cases share one fixture, so each starts by undoing what an earlier steer changed;
    // otherwise the cron error of the first case could end a later one before its own source
    // matters.
    host_->answer("passwd", exited(0, "shop L\n"));
    logins_.passwd_unreadable = false;
    cron_.read_error.reset();
    c.steer(*this);
    auto s = state();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().to_string().starts_with(c.want)) << c.name << ": " << s.error().to_string();
  }
}

// Root, system users and an account's logins have no suspension state:
// NotFound before any other area is read.
TEST_F(Suspension, NonHostingNamesAreNotFoundBeforeAnythingIsRead) {
  // syslog has a home of the usual form but uid 999; slash has an ordinary uid but a trailing
  // slash on its home; shop_up has the account's uid but a home outside /home.
  host_->passwd += "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
                   "syslog:x:999:999::/home/syslog:/usr/sbin/nologin\n"
                   "slash:x:1003:1003::/home/slash/:/usr/sbin/nologin\n"
                   "shop_up:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n";
  for (const char* name : {"root", "daemon", "syslog", "slash", "shop_up"}) {
    host_->calls.clear();
    auto s = state(name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error(), AccountError::not_found(name));
    // The two file reads are the whole list: neither passwd -S nor getent runs for a refused name.
    EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "read /etc/group"})) << name;
    EXPECT_TRUE(sites_.calls().empty());
    EXPECT_TRUE(cron_.recorded().empty());
  }
}

// ---- repair_home_groups --------------------------------------------------------------

class Repair : public ::testing::Test {
 protected:
  Repair() : host_(std::make_shared<FakeSystemHost>()), ops_(host_, kDebian) {
    host_->answer("getent", exited(0, "www-data:x:33:\n"));
    // The device of /home is what each home's device is compared with, so this entry must exist
    // and must carry the same default 7 as the ordinary homes.
    host_->entries["/home"] = dir(0, 0);
  }
  std::shared_ptr<FakeSystemHost> host_;
  AccountOperations ops_;
};

TEST_F(Repair, OnlyHomesThatLookExactlyLikeOursGetTheGroup) {
  host_->passwd = "root:x:0:0:root:/root:/bin/bash\n"
                  "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                  "zed:x:1009:1009::/home/zed:/usr/sbin/nologin\n"
                  "fixme:x:1001:1001::/home/fixme:/usr/sbin/nologin\n"
                  "fixme:x:1099:1099::/elsewhere:/usr/sbin/nologin\n"
                  "good:x:1002:1002::/home/good:/usr/sbin/nologin\n"
                  "gone:x:1003:1003::/home/gone:/usr/sbin/nologin\n"
                  "linked:x:1004:1004::/home/linked:/usr/sbin/nologin\n"
                  "plain:x:1005:1005::/home/plain:/usr/sbin/nologin\n"
                  "mounted:x:1006:1006::/home/mounted:/usr/sbin/nologin\n"
                  "rooted:x:1007:1007::/home/rooted:/usr/sbin/nologin\n"
                  "Bad_Name:x:1008:1008::/home/Bad_Name:/usr/sbin/nologin\n";
  host_->entries["/home/zed"] = dir(1009, 1009);
  host_->entries["/home/fixme"] = dir(1001, 1001);
  // Group 33 is the gid getent gives for www-data, so this home needs no change. gone gets no
  // entry at all, which makes it Missing.
  host_->entries["/home/good"] = dir(1002, 33);
  // A link is also not a directory, yet the expected refusal is Symlink, so that test has to come
  // before the directory one.
  host_->entries["/home/linked"] = {7, 1004, 1004, true, false};
  host_->entries["/home/plain"] = {7, 1005, 1005, false, false};
  host_->entries["/home/mounted"] = dir(1006, 1006, 8);
  host_->entries["/home/rooted"] = dir(0, 0);

  ::testing::internal::CaptureStdout();
  auto report = ops_.repair_home_groups(false);
  log::flush();
  // Ends the capture before the first ASSERT, which would otherwise return from the test with
  // stdout still redirected.
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->examined, 10u);  // Bad_Name is no account name; fixme counts once
  // One correct, two repaired and seven refused add up to the ten examined.
  EXPECT_EQ(report->already_correct, 1u);
  EXPECT_EQ(report->repaired, (std::vector<RepairedHome>{{account("fixme"), "/home/fixme"},
                                                         {account("zed"), "/home/zed"}}));
  EXPECT_TRUE(report->planned.empty());
  using R = HomeGroupRepairRefusal;
  EXPECT_EQ(report->refused,
            (std::vector<RefusedHome>{{account("daemon"), "/usr/sbin", R::RecordedHomeElsewhere},
                                      {account("gone"), "/home/gone", R::Missing},
                                      {account("linked"), "/home/linked", R::Symlink},
                                      {account("mounted"), "/home/mounted", R::OtherFilesystem},
                                      {account("plain"), "/home/plain", R::NotADirectory},
                                      {account("root"), "/root", R::RecordedHomeElsewhere},
                                      {account("rooted"), "/home/rooted", R::OtherOwner}}));
  std::size_t chgrp = 0;
  for (const auto& c : host_->calls) chgrp += c.starts_with("chgrp");
  EXPECT_EQ(chgrp, 2u);
  // With --no-dereference, a home replaced by a link after it was inspected would have the link's
  // own group changed, not its target's.
  EXPECT_NE(std::find(host_->calls.begin(), host_->calls.end(),
                      "chgrp --no-dereference www-data /home/fixme"),
            host_->calls.end());
  EXPECT_NE(logged.find("home group repair refused an account it cannot classify: the account's "
                        "recorded home is not the path this agent creates homes at"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("home=/usr/sbin"), std::string::npos) << logged;
}

TEST_F(Repair, ReportOnlyPlansAndRunsNoGroupTool) {
  host_->passwd = "alpha:x:1001:1001::/home/alpha:/usr/sbin/nologin\n"
                  "beta:x:1002:1002::/home/beta:/usr/sbin/nologin\n";
  host_->entries["/home/alpha"] = dir(1001, 1001);
  host_->entries["/home/beta"] = dir(1002, 1002);
  auto report = ops_.repair_home_groups(true);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->planned, (std::vector<RepairedHome>{{account("alpha"), "/home/alpha"},
                                                        {account("beta"), "/home/beta"}}));
  EXPECT_TRUE(report->repaired.empty());
  // Reading is still allowed in a report-only run; chgrp is the one call that must be absent.
  for (const auto& c : host_->calls) EXPECT_FALSE(c.starts_with("chgrp")) << c;
}

TEST_F(Repair, FailuresEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(FakeSystemHost&)> steer;
    std::string want;
  };
  // "nginx" has a valid gid but is not the group asked for. 4294967296 is 2^32, one more than a
  // 32-bit gid can hold; cut to 32 bits it would become 0, root's group.
  const Case cases[] = {
      {"no /home", [](FakeSystemHost& h) { h.entries.erase("/home"); },
       "could not inspect a home directory or the password database: /home does not exist"},
      {"getent refuses", [](FakeSystemHost& h) { h.answer("getent", exited(2)); },
       "/usr/bin/getent failed with status 2"},
      {"another group", [](FakeSystemHost& h) { h.answer("getent", exited(0, "nginx:x:33:\n")); },
       "could not read the output of /usr/bin/getent"},
      {"no gid", [](FakeSystemHost& h) { h.answer("getent", exited(0, "www-data:x\n")); },
       "could not read the output of /usr/bin/getent"},
      {"gid not a number",
       [](FakeSystemHost& h) { h.answer("getent", exited(0, "www-data:x:-33:\n")); },
       "could not read the output of /usr/bin/getent"},
      {"gid too large",
       [](FakeSystemHost& h) { h.answer("getent", exited(0, "www-data:x:4294967296:\n")); },
       "could not read the output of /usr/bin/getent"},
      {"chgrp refuses", [](FakeSystemHost& h) { h.answer("chgrp", exited(1)); },
       "/usr/bin/chgrp failed with status 1"},
  };
  for (const auto& c : cases) {
    // Each case steers its own copy of the fake, so nothing carries over and host_ keeps its good
    // replies for the check after the loop. The operations are rebuilt because ops_ holds host_.
    auto host = std::make_shared<FakeSystemHost>(*host_);
    // Its group 1001 is not 33, so this home needs a repair; without one the run would never reach
    // chgrp and that case could not fail.
    host->entries["/home/shop"] = dir(1001, 1001);
    c.steer(*host);
    AccountOperations ops(host, kDebian);
    auto report = ops.repair_home_groups(false);
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().to_string(), c.want) << c.name;
  }
  // A leading plus is accepted and yields 33, while the "-33" above is refused.
  host_->answer("getent", exited(0, "www-data:x:+33:\n"));
  EXPECT_EQ(ops_.web_server_group_gid().value(), 33u);
}

}  // namespace
}  // namespace qorin::ops::accounts

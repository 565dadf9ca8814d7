// The account operations on a scripted host: which programs run, with which
// arguments and in which order, and how their outputs are read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "core/log.hpp"
#include "fake_host.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {
namespace {

using testing::account;
using testing::exited;
using testing::FakeSystemHost;
using testing::kDebian;
using Calls = std::vector<std::string>;
using core::process::CommandOutcome;

using qorin::test::LogCapture;

// Counts overlapping matches too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa". The log tests compare the count with 1, so a message written twice fails
// them as surely as one never written.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The answer to "quotaon -p /home" that makes a creation run setquota and a usage query run quota.
// The default mounts of the fake carry no usrquota option, so in tests that keep them this line
// alone turns quotas on.
constexpr const char* kQuotaOn = "user quota on /home (/dev/sdb1) is on\n";
// With the fixture's databases (uid 1004 and gid 1006 the highest in use)
// the new account's id is 1007.
const std::string kUseradd =
    "useradd --create-home --home-dir /home/shop --shell /usr/sbin/nologin --user-group "
    "--uid 1007 --key GID_MIN=1007 --key GID_MAX=1007 --key UMASK=0027 shop";
// What a creation reads and records before useradd: the id, then the
// creation itself, which is taken back once the account is whole.
const Calls kChooseId{"read /etc/passwd", "read /etc/group", "record ids", "record creating/shop"};
// This call alone does not show success: a creation whose useradd failed and left no entry of the
// name takes its record back in the same way.
const std::string kCreated = "unrecord creating/shop";
// The home's group and mode after useradd.
const std::string kGroupAndMode = "group www-data mode 0750 /home/shop";

// Takes the first list by value, so shared constants such as kChooseId are never changed, and
// calls can be nested to join three parts in the order they run.
Calls and_then(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fake starts with an account shop, uid and gid 1001, already present. Tests of existing
// accounts use it as it is, while tests of a plain creation first call user_appears_after_first_id
// to take shop out of both databases.
class Operations : public ::testing::Test {
 protected:
  Operations() : host_(std::make_shared<FakeSystemHost>()), ops_(host_, kDebian) {}

  // A host without shop, whose highest hosting uid is 1004 and highest gid
  // 1006, as before a creation.
  void user_appears_after_first_id() {
    // The highest gid is above the highest uid on purpose. One id serves as both uid and gid, so
    // it has to be 1007; looking at the uids alone would give 1005.
    host_->passwd = "root:x:0:0:root:/root:/bin/bash\n"
                    "web:x:1004:1004::/home/web:/usr/sbin/nologin\n";
    host_->group = "root:x:0:\nweb:x:1004:\nteam:x:1006:\n";
  }

  // Declared before ops_ because members are initialised in that order and ops_ is built from it.
  // A test that puts a new host here must also assign a new ops_, or the operations would go on
  // using the earlier host.
  std::shared_ptr<FakeSystemHost> host_;
  AccountOperations ops_;
};

// ---- create ---------------------------------------------------------------------------

TEST_F(Operations, CreateRunsEveryStepInOrderAndSetsTheQuotaWhereEnforced) {
  // With 1004 and 1006 in use the account gets 1007, and 1025 bytes become 2 blocks, given as both
  // the soft and the hard limit. The expected list also fixes that the quota state is asked for
  // before an id is chosen, so a failure there uses up no id.
  user_appears_after_first_id();
  host_->answer("quotaon", exited(0, kQuotaOn));
  auto r = ops_.create(account("shop"), 1025);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (CreatedAccount{"/home/shop", 1007}));
  EXPECT_EQ(host_->calls,
            and_then(and_then({"read /etc/passwd", "lstat /home/shop", "quotaon -p /home"}, kChooseId),
                     {kUseradd, kGroupAndMode, "setquota -u shop 2 2 0 0 /home", kCreated}));
  // Unlike the creating record, this one stays after success: later creations compare against it,
  // which keeps a deleted account's id from being given out again.
  EXPECT_EQ(host_->records.at("ids"), "uid 1007\ngid 1007\n");
}

// A quota was asked for but cannot be enforced, which is no error: the account is made, setquota
// is left out, and one warning tells the operator. Both rows get an empty quotaon answer and must
// end the same, with or without the mount option.
TEST_F(Operations, CreateWithoutEnforcedQuotasSucceedsWithoutSetquotaAndWarns) {
  struct Case {
    const char* name;
    std::string mounts;
  };
  const Case cases[] = {
      {"no quota mount option", "/dev/sdb1 /home ext4 rw,relatime 0 0\n"},
      {"usrquota mounted but quotas off", "/dev/sdb1 /home ext4 rw,relatime,usrquota 0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own host, since calls and records pile up in the fake and would spill into
    // the next row's expected list.
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    user_appears_after_first_id();
    host_->mounts = c.mounts;
    host_->answer("quotaon", exited(0, ""));
    LogCapture log;
    auto r = ops_.create(account("shop"), 1 << 20);
    // Taken before the assertions so that the text can be compared and also printed if the count
    // is wrong.
    const std::string logged = log.text();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(host_->calls,
              and_then(and_then({"read /etc/passwd", "lstat /home/shop", "quotaon -p /home"}, kChooseId),
                       {kUseradd, kGroupAndMode, kCreated}));
    EXPECT_EQ(count_of(logged, "user quotas are not enforced on /home; the account was created "
                               "without a quota account=shop"),
              1u)
        << logged;
  }
}

// A scripted host whose started programs are answered only when the caller
// asks: "answer TOOL" is recorded then, "drop TOOL" when the caller lets go
// of one it never asked.
class AnswerRecordingHost : public FakeSystemHost {
 public:
  // The command line is recorded here, at the start, and its outcome is worked out at once but
  // held back in the returned handle. This makes the two moments visible separately in calls:
  // "quotaon -p /home" when started and "answer quotaon" when the result is used.
  AccountResult<std::unique_ptr<StartedProgram>> start(
      const std::string& program, const std::vector<std::string>& args) const override {
    auto outcome = run(program, args);
    if (!outcome) return core::Err{std::move(outcome).error()};
    return std::unique_ptr<StartedProgram>(std::make_unique<Answer>(
        program.substr(program.rfind('/') + 1), std::move(outcome).value(), calls));
  }

 private:
  // Holds a reference to the host's list of calls, so the host must outlive each handle it gives
  // out.
  class Answer final : public StartedProgram {
   public:
    Answer(std::string tool, CommandOutcome outcome, std::vector<std::string>& calls)
        : tool_(std::move(tool)), outcome_(std::move(outcome)), calls_(calls) {}
    // Writes only when finish was never called, so a handle leaves one trace of how it ended: an
    // "answer" line if asked, a "drop" line if let go.
    ~Answer() override {
      if (!asked_) calls_.push_back("drop " + tool_);
    }
    AccountResult<CommandOutcome> finish() override {
      asked_ = true;
      calls_.push_back("answer " + tool_);
      return outcome_;
    }

   private:
    std::string tool_;
    CommandOutcome outcome_;
    std::vector<std::string>& calls_;
    bool asked_ = false;
  };
};

// quotaon runs beside the id choice, useradd and the change of the home's
// group and mode: its answer is taken only when setquota needs it, and a
// creation that fails before then lets go of it.
TEST(CreateWithQuotaon, TakesItsAnswerOnlyBeforeSetquotaAndDropsItOnFailure) {
  struct Case {
    const char* name;
    const char* failing;  // the tool that exits 1 ("group": the home's group and mode fail)
    Calls after_choice;
  };
  // The record of the creation is treated differently in the two failures. When useradd fails,
  // /etc/passwd is read again, and as the name is not there the record is removed. When the home's
  // group fails the account already exists, so the record stays and a repeat can finish the work.
  const Case cases[] = {
      {"all succeed",
       nullptr,
       {kUseradd, kGroupAndMode, "answer quotaon", "setquota -u shop 1 1 0 0 /home", kCreated}},
      // useradd wrote nothing of the name: the creation ends, its record
      // with it.
      {"useradd fails", "useradd", {kUseradd, "read /etc/passwd", kCreated, "drop quotaon"}},
      {"the home's group cannot be set", "group", {kUseradd, kGroupAndMode, "drop quotaon"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<AnswerRecordingHost>();
    host->passwd = "root:x:0:0:root:/root:/bin/bash\n"
                   "web:x:1004:1004::/home/web:/usr/sbin/nologin\n";
    host->group = "root:x:0:\nweb:x:1004:\nteam:x:1006:\n";
    host->answer("quotaon", exited(0, kQuotaOn));
    // The group and mode are set by the host itself and not by a program, so this failure goes
    // through an error field; the other goes through the table of program answers.
    if (c.failing && std::string(c.failing) == "group") {
      host->group_and_mode_error = AccountError::host_state("could not give /home/shop the group");
    } else if (c.failing) {
      host->answer(c.failing, exited(1));
    }
    // 1024 bytes are exactly one block, hence the "1 1" in the setquota line above.
    auto r = AccountOperations(host, kDebian).create(account("shop"), 1024);
    EXPECT_EQ(static_cast<bool>(r), c.failing == nullptr);
    EXPECT_EQ(host->calls,
              and_then(and_then({"read /etc/passwd", "lstat /home/shop", "quotaon -p /home"}, kChooseId),
                       c.after_choice));
  }
}

// The checks run from cheapest to latest: the password entry, then the home path, then the record
// of a deletion, then useradd's own refusal. All four give AlreadyExists, and the lists of calls
// show how far each got.
TEST_F(Operations, CreateRefusesAnExistingUserOrAnythingAtTheHomePathBeforeAnyTool) {
  auto existing = ops_.create(account("shop"), 0);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error(), AccountError::already_exists("shop"));
  EXPECT_EQ(existing.error().to_string(), "account 'shop' already exists");
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd"}));

  // The second and third values are the owner's uid and gid, the fourth marks a link and the fifth
  // a directory. Whatever is found at the path refuses the creation, even a file of root's, since
  // the new account would otherwise take over something it did not make.
  const HomeMetadata leftovers[] = {
      {1, 1001, 1001, false, true},  // an earlier account's directory
      {1, 0, 0, false, false},       // a file
      {1, 0, 0, true, false},        // a link, dangling or not
  };
  for (const auto& left : leftovers) {
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    user_appears_after_first_id();
    host_->entries["/home/shop"] = left;
    auto r = ops_.create(account("shop"), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AccountError::already_exists("shop"));
    EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "lstat /home/shop"}));
  }

  // A deletion of the name that has not finished, with its home gone.
  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  user_appears_after_first_id();
  // The fake notes writes and removals of records but not reads, so the lookup that refuses this
  // creation does not appear in the list of calls below.
  host_->records["deleting/shop"] = "uid 1001\ngid 1001\n";
  auto deleting = ops_.create(account("shop"), 0);
  ASSERT_FALSE(deleting);
  EXPECT_EQ(deleting.error(), AccountError::already_exists("shop"));
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "lstat /home/shop"}));

  // A user of another source than /etc/passwd: useradd's "name in use".
  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  user_appears_after_first_id();
  // Status 9 together with no entry in /etc/passwd is turned into AlreadyExists. Other statuses
  // stay a failed command, as status 4 does in CreateStopsAtTheFirstFailingStep.
  host_->answer("useradd", exited(9, "", "useradd: user 'shop' already exists\n"));
  auto elsewhere = ops_.create(account("shop"), 0);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), AccountError::already_exists("shop"));

  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  user_appears_after_first_id();
  // Metadata that cannot be read is passed on as an error and not taken for a free path; the
  // creation ends before quotaon and before any id is recorded.
  host_->metadata_error = AccountError::host_state("could not read the metadata of /home/shop");
  auto unreadable = ops_.create(account("shop"), 0);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), *host_->metadata_error);
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "lstat /home/shop"}));
}

// A creation cut after useradd left the account's home without the web
// server's group: the repeat finishes it when the record written before
// useradd names the very uid, and finds it existing otherwise.
TEST_F(Operations, CreateFinishesOnlyTheCreationItsRecordNames) {
  // Three things must agree before an existing account is finished: a record is there, it names
  // the uid in the password entry, and the home is a directory owned by that uid. Each refused row
  // breaks just one of them.
  const struct {
    const char* name;
    std::optional<std::string> record;
    HomeMetadata home;
    bool finished;
  } cases[] = {
      {"the recorded uid and its home", "uid 1001\ngid 1001\n", {1, 1001, 1001, false, true}, true},
      {"no record: an account made whole", std::nullopt, {1, 1001, 1001, false, true}, false},
      {"a record of another uid", "uid 1002\ngid 1002\n", {1, 1001, 1001, false, true}, false},
      {"a home of another owner", "uid 1001\ngid 1001\n", {1, 1002, 1001, false, true}, false},
      {"a link at the home path", "uid 1001\ngid 1001\n", {1, 1001, 1001, true, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    // The password entry is the fake's own shop with uid 1001, so a record of 1002 stands for a
    // creation that is not this account's.
    if (c.record) host_->records["creating/shop"] = *c.record;
    host_->entries["/home/shop"] = c.home;
    host_->answer("quotaon", exited(0, kQuotaOn));
    auto r = ops_.create(account("shop"), 1025);
    if (!c.finished) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AccountError::already_exists("shop"));
      // A refused repeat must also leave the home as it was: a change of group or mode on a
      // finished account could undo what was set since.
      EXPECT_FALSE(std::any_of(host_->calls.begin(), host_->calls.end(),
                               [](const std::string& call) { return call.rfind("group ", 0) == 0; }));
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    // The uid is the one already in the password entry. No new id is chosen on this path, so
    // "record ids" and useradd are absent from the calls below.
    EXPECT_EQ(*r, (CreatedAccount{"/home/shop", 1001}));
    // Every database holds the name (the fake's shadow files are absent):
    // nothing is added before the home's group and the quota.
    EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "lstat /etc/shadow", "read /etc/group", "lstat /etc/gshadow",
                                   "lstat /home/shop", "quotaon -p /home", kGroupAndMode,
                                   "setquota -u shop 2 2 0 0 /home", kCreated}));
    EXPECT_EQ(host_->records.count("creating/shop"), 0u);
  }
}

// useradd commits passwd, shadow, group and gshadow in turn, then makes the
// home: the repeat of a creation cut after any of them adds what is
// missing, the way useradd would have, and finishes the account.
TEST_F(Operations, CreateAddsWhatACutUseraddLeftOut) {
  // Both shadow files are given an entry so that lstat finds them; where they are absent, as in
  // the test before, they are not read and nothing is added to them.
  const HomeMetadata file{1, 0, 0, false, false};
  const HomeMetadata home{1, 1001, 1001, false, true};
  // Each row holds the databases as they stand after one more commit, and the expected tools
  // shrink accordingly. grpconv is expected only where the group line exists but its gshadow line
  // does not; in the first two rows groupadd runs, and no grpconv follows although gshadow lacks
  // the name there too.
  const struct {
    const char* after;
    std::string shadow;
    std::string group;
    std::string gshadow;
    bool home;
    Calls tools;
  } cases[] = {
      {"passwd", "root:*::::::\n", "root:x:0:\n", "root:*::\n", false,
       {"usermod --password ! shop", "groupadd --gid 1001 shop", "mkhomedir_helper shop 0027 /etc/skel"}},
      {"shadow", "shop:!:1::::::\n", "root:x:0:\n", "root:*::\n", false,
       {"groupadd --gid 1001 shop", "mkhomedir_helper shop 0027 /etc/skel"}},
      {"group", "shop:!:1::::::\n", "shop:x:1001:\n", "root:*::\n", false,
       {"grpconv", "mkhomedir_helper shop 0027 /etc/skel"}},
      {"gshadow", "shop:!:1::::::\n", "shop:x:1001:\n", "shop:!::\n", false,
       {"mkhomedir_helper shop 0027 /etc/skel"}},
      {"the home", "shop:!:1::::::\n", "shop:x:1001:\n", "shop:!::\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("cut after ") + c.after);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    host_->records["creating/shop"] = "uid 1001\ngid 1001\nquota 1024\n";
    host_->entries["/etc/shadow"] = file;
    host_->entries["/etc/gshadow"] = file;
    host_->databases["/etc/shadow"] = c.shadow;
    host_->databases["/etc/gshadow"] = c.gshadow;
    host_->group = c.group;
    if (c.home) host_->entries["/home/shop"] = home;
    host_->programs["mkhomedir_helper"] = [&](const std::vector<std::string>&) {
      host_->entries["/home/shop"] = home;
      return AccountResult<CommandOutcome>(exited(0));
    };
    host_->answer("quotaon", exited(0, kQuotaOn));
    // 2048 bytes are 2 blocks, while the record's 1024 would be 1, so the setquota line checked
    // below shows which of the two was used.
    auto r = ops_.create(account("shop"), 2048);
    ASSERT_TRUE(r) << r.error().to_string();
    Calls tools;
    // Only the repairing tools are compared, in their order; reads, lstat and quota calls are left
    // out. The names end in a blank where arguments follow, and grpconv has none because it runs
    // without arguments.
    for (const auto& call : host_->calls) {
      for (const char* tool : {"usermod ", "groupadd ", "grpconv", "mkhomedir_helper "}) {
        if (call.rfind(tool, 0) == 0) tools.push_back(call);
      }
    }
    EXPECT_EQ(tools, c.tools);
    // The repeat's own quota, then the record goes.
    EXPECT_THAT(host_->calls, ::testing::Contains("setquota -u shop 2 2 0 0 /home"));
    EXPECT_EQ(host_->records.count("creating/shop"), 0u);
  }
  // Cut between useradd's mkdir and its chown: the empty directory of
  // root's is made again as useradd would have; one holding anything is
  // not taken over.
  for (const bool holds_something : {false, true}) {
    SCOPED_TRACE(holds_something ? "root's home holding a file" : "root's empty home");
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    host_->records["creating/shop"] = "uid 1001\ngid 1001\nquota 1024\n";
    // A directory of uid 0 is what lies between making the home and giving it to the account. It
    // is accepted only if it can be removed as empty, which makes the removal itself the test and
    // leaves no gap between looking and deleting.
    host_->entries["/home/shop"] = HomeMetadata{1, 0, 0, false, true};
    if (holds_something) host_->entries["/home/shop/.profile"] = file;
    host_->programs["mkhomedir_helper"] = [&](const std::vector<std::string>&) {
      host_->entries["/home/shop"] = home;
      return AccountResult<CommandOutcome>(exited(0));
    };
    host_->answer("quotaon", exited(0, kQuotaOn));
    auto made = ops_.create(account("shop"), 2048);
    // Expected in both runs: the removal is tried either way, and the fake refuses it when an
    // entry lies below the path. With .profile there, the creation ends as AlreadyExists and the
    // helper is not run.
    EXPECT_THAT(host_->calls, ::testing::Contains("rmdir /home/shop"));
    if (holds_something) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), AccountError::already_exists("shop"));
      EXPECT_THAT(host_->calls, ::testing::Not(::testing::Contains("mkhomedir_helper shop 0027 /etc/skel")));
    } else {
      ASSERT_TRUE(made) << made.error().to_string();
      EXPECT_THAT(host_->calls, ::testing::Contains("mkhomedir_helper shop 0027 /etc/skel"));
    }
  }
  // A home made by anyone but the account is not taken over.
  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  host_->records["creating/shop"] = "uid 1001\ngid 1001\nquota 1024\n";
  // The helper reports success here but leaves a directory of root's, so its exit status is not
  // enough: the owner is read again before the group, mode and quota are set.
  host_->programs["mkhomedir_helper"] = [&](const std::vector<std::string>&) {
    host_->entries["/home/shop"] = HomeMetadata{1, 0, 0, false, true};
    return AccountResult<CommandOutcome>(exited(0));
  };
  auto r = ops_.create(account("shop"), 2048);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AccountError::already_exists("shop"));
}

// Start-up finishes a creation whose useradd wrote the password entry,
// with the quota its record names, and keeps the record marked finished
// for the panel's repeat, which then answers OK; a record without such an
// entry goes; a finished record is not finished again (a quota set since
// stays).
TEST_F(Operations, StartUpFinishesCutCreationsAndTheRepeatAnswersOk) {
  // Three records meet the three outcomes: shop has an entry and is finished, gone has no entry
  // and loses its record, late is marked finished already and is left alone.
  host_->passwd += "late:x:1002:1002::/home/late:/usr/sbin/nologin\n";
  host_->group += "late:x:1002:\n";
  host_->records["creating/shop"] = "uid 1001\ngid 1001\nquota 1024\n";
  host_->records["creating/gone"] = "uid 1003\ngid 1003\nquota 1024\n";
  host_->records["creating/late"] = "uid 1002\ngid 1002\nquota 1024\nfinished\n";
  host_->entries["/home/shop"] = HomeMetadata{1, 1001, 1001, false, true};
  host_->entries["/home/late"] = HomeMetadata{1, 1002, 1002, false, true};
  host_->answer("quotaon", exited(0, kQuotaOn));
  // Only shop counts. A record dropped for want of an entry and one already finished add nothing
  // to the number.
  EXPECT_EQ(ops_.finish_cut_creations(), 1u);
  EXPECT_THAT(host_->calls, ::testing::Contains(kGroupAndMode));
  // One block, from the 1024 bytes in the record: at start-up there is no request to take a quota
  // from, which is why the record has to carry it.
  EXPECT_THAT(host_->calls, ::testing::Contains("setquota -u shop 1 1 0 0 /home"));
  EXPECT_THAT(host_->calls, ::testing::Not(::testing::Contains("group www-data mode 0750 /home/late")));
  EXPECT_EQ(host_->records.count("creating/gone"), 0u);
  EXPECT_EQ(host_->records["creating/shop"], "uid 1001\ngid 1001\nquota 1024\nfinished\n");

  // The second start-up works on the records the first one left, so it shows that the finished
  // mark is honoured and not merely written. Clearing the calls keeps the first run's group change
  // from being found again.
  host_->calls.clear();
  EXPECT_EQ(ops_.finish_cut_creations(), 0u);
  EXPECT_THAT(host_->calls, ::testing::Not(::testing::Contains(kGroupAndMode)));

  // This creation succeeds although the account exists, because the finished record shows that its
  // caller never got an answer. It uses the record up, so the same request made once more is
  // refused.
  auto repeat = ops_.create(account("shop"), 2048);
  ASSERT_TRUE(repeat) << repeat.error().to_string();
  EXPECT_EQ(repeat->uid, 1001u);
  EXPECT_EQ(host_->records.count("creating/shop"), 0u);
  // Now the account is the panel's: a further creation finds it existing.
  auto again = ops_.create(account("shop"), 2048);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AccountError::already_exists("shop"));
}

// Other work holds the name's lock (a creation that may yet fail, a
// deletion of the name): a creation meanwhile answers Busy, not that the
// name exists, and touches nothing; once the lock is free it goes ahead.
TEST_F(Operations, ACreationWhileTheNamesLockIsHeldIsBusyNotExisting) {
  // shop is in neither database here, so without the lock the creation would succeed, as the last
  // line confirms. Busy therefore comes from the lock alone.
  user_appears_after_first_id();
  {
    // The lock is held for as long as this variable lives. The inner block ends it before the
    // second creation, which would otherwise be answered Busy as well.
    auto held = take_account_lock(account("shop"));
    ASSERT_TRUE(held);
    auto r = ops_.create(account("shop"), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AccountError::busy("shop"));
    // Not even /etc/passwd is read: the lock is taken before the first look, so a half-made
    // account cannot be mistaken for an existing one.
    EXPECT_TRUE(host_->calls.empty());
    EXPECT_TRUE(host_->records.empty());
  }
  EXPECT_TRUE(ops_.create(account("shop"), 0));
}

// The id a new account gets is above every id a hosting account has or had:
// the record of ids handed out, the password database's uids and the group
// database's gids within the hosting range; and it is recorded before
// useradd runs.
TEST_F(Operations, CreateChoosesAnIdNoAccountEverHad) {
  // The wanted id is one above the highest of four numbers, namely the uids and gids in range and
  // the two recorded ones, and never below the higher of the two floors. With UID_MIN 5000 and
  // GID_MIN 6000 and nothing in use, that gives 6000, since the same number must be valid as both.
  struct Case {
    const char* name;
    std::string passwd;
    std::string group;
    std::optional<std::string> record;
    std::string login_defs;
    std::uint32_t want;
  };
  const std::string root = "root:x:0:0:root:/root:/bin/bash\n";
  const std::string nobody = "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
  const Case cases[] = {
      {"a fresh host starts at the floor", root + nobody, "root:x:0:\nnogroup:x:65534:\n",
       std::nullopt, "", 1000},
      {"above the highest uid", root + "a:x:1500:1000::/home/a:/bin/sh\n", "a:x:1000:\n",
       std::nullopt, "", 1501},
      {"above the highest gid", root + "a:x:1000:1000::/home/a:/bin/sh\n", "g:x:1700:\n",
       std::nullopt, "", 1701},
      {"above a deleted account's uid", root, "", "uid 2000\ngid 1990\n", "", 2001},
      {"above a deleted account's gid", root, "", "uid 1990\ngid 2000\n", "", 2001},
      {"the record below the databases", root + "a:x:3000:3000::/home/a:/bin/sh\n",
       "a:x:3000:\n", "uid 2000\ngid 2000\n", "", 3001},
      {"ids outside the range do not count", root + nobody + "x:x:999:999::/x:/bin/sh\n",
       "nogroup:x:65534:\n", std::nullopt, "UID_MIN 1000\nUID_MAX 60000\n", 1000},
      {"the floors of login.defs", root, "", std::nullopt, "UID_MIN 5000\nGID_MIN 6000\n", 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    host_->passwd = c.passwd;
    host_->group = c.group;
    host_->login_defs = c.login_defs;
    if (c.record) host_->records["ids"] = *c.record;
    host_->answer("quotaon", exited(0, kQuotaOn));
    // Copied while useradd runs, so it shows the record as it stood at that moment. Reading it
    // after the creation could not tell a record written before useradd from one written later,
    // and a cut in between would then lose the id.
    std::string recorded_before_useradd;
    host_->programs["useradd"] = [&](const std::vector<std::string>&) {
      recorded_before_useradd = host_->records["ids"];
      return AccountResult<core::process::CommandOutcome>(exited(0));
    };
    auto r = ops_.create(account("shop"), 0);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->uid, c.want);
    const std::string id = std::to_string(c.want);
    EXPECT_EQ(recorded_before_useradd, "uid " + id + "\ngid " + id + "\n");
    // Index 7 is the eighth call: three checks come first (passwd, lstat, quotaon), then two reads
    // and two records for the id, then useradd. A step added before it moves this number.
    const std::string useradd = host_->calls.at(7);
    // The blanks around the text keep an id from matching as the beginning of a longer one.
    // GID_MIN and GID_MAX are both set to the id, which leaves useradd a single gid to choose for
    // the account's own group.
    EXPECT_NE(useradd.find(" --uid " + id + " --key GID_MIN=" + id + " --key GID_MAX=" + id + " "),
              std::string::npos)
        << useradd;
  }
}

TEST_F(Operations, CreateRunsNoUseraddWithoutAnIdItCanRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::string login_defs;
    bool record_fails;
    std::string message;
  };
  // A record that cannot be read in full stops the creation instead of counting as absent, because
  // starting again from the databases could hand out a deleted account's id. At 60000 the next id
  // would be 60001, past the top of the default range.
  const Case cases[] = {
      {"a record not in its form", "uid 2000\n", "", false,
       "could not inspect a home directory or the password database: could not read "
       "/var/lib/qorin-accounts/ids"},
      {"a record with a sign", "uid +2000\ngid 2000\n", "", false,
       "could not inspect a home directory or the password database: could not read "
       "/var/lib/qorin-accounts/ids"},
      {"the range used up", "uid 60000\ngid 60000\n", "", false,
       "could not inspect a home directory or the password database: no uid and gid of the "
       "hosting range is left"},
      {"the record cannot be written", std::nullopt, "", true,
       "could not inspect a home directory or the password database: could not write "
       "/var/lib/qorin-accounts/ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    user_appears_after_first_id();
    if (c.record) host_->records["ids"] = *c.record;
    host_->login_defs = c.login_defs;
    // The fake's record_error fails reads and writes of every record alike. It is set only when
    // quotaon runs, because set earlier it would already fail the lookup of a deletion's record
    // and the creation would not reach the choice of an id.
    if (c.record_fails) {
      host_->programs["quotaon"] = [&](const std::vector<std::string>&) {
        host_->record_error =
            AccountError::host_state("could not write /var/lib/qorin-accounts/ids");
        return AccountResult<core::process::CommandOutcome>(exited(0));
      };
    }
    auto r = ops_.create(account("shop"), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    // The search is held to position 0, so npos means that the call does not begin with useradd.
    for (const auto& call : host_->calls) EXPECT_EQ(call.rfind("useradd", 0), std::string::npos);
  }
}

TEST_F(Operations, CreateStopsAtTheFirstFailingStep) {
  struct Case {
    const char* failing;
    std::size_t calls_run;  // including the failing one
    std::string message;
  };
  // Both rows reach ten calls by different ways. Seven come before useradd; a failing useradd is
  // the eighth and is followed by a read of /etc/passwd and the removal of the record. In the
  // other row useradd, the group change and setquota are the eighth to tenth.
  const Case cases[] = {
      {"useradd", 10, "/usr/sbin/useradd failed with status 4"},
      {"setquota", 10, "/usr/sbin/setquota failed with status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    user_appears_after_first_id();
    host_->answer("quotaon", exited(0, kQuotaOn));
    host_->answer(c.failing, exited(4));
    auto r = ops_.create(account("shop"), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(host_->calls.size(), c.calls_run);
  }

  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  user_appears_after_first_id();
  // A program that could not be started has no exit status, so the creation hands on the host's
  // own error unchanged instead of making one from a status.
  host_->programs["useradd"] = [](const std::vector<std::string>&) -> AccountResult<core::process::CommandOutcome> {
    return core::Err{AccountError::command_not_started("/usr/sbin/useradd", "No such file or directory (os error 2)")};
  };
  auto unstarted = ops_.create(account("shop"), 0);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().to_string(),
            "could not run /usr/sbin/useradd: No such file or directory (os error 2)");

  // The home's group and mode, set by the host itself, fail like a step.
  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  user_appears_after_first_id();
  host_->answer("quotaon", exited(0, kQuotaOn));
  host_->group_and_mode_error =
      AccountError::host_state("could not give /home/shop the group www-data and mode 0750");
  auto ungrouped = ops_.create(account("shop"), 0);
  ASSERT_FALSE(ungrouped);
  EXPECT_EQ(ungrouped.error(), *host_->group_and_mode_error);
  // The last call being the group change shows two things: setquota was not run, and the creating
  // record was not removed, so the account can still be finished.
  EXPECT_EQ(host_->calls.back(), kGroupAndMode);

}

// A state that cannot be read is kept apart from quotas that are off. An empty quotaon answer lets
// the creation go on without a quota, but a failed read of the mounts or a quotaon that does not
// start ends it, before an id is recorded or useradd runs.
TEST_F(Operations, CreateChangesNothingWhenTheQuotaStateCannotBeRead) {
  user_appears_after_first_id();
  host_->mounts_error = AccountError::host_state("could not read /proc/mounts");
  auto no_mounts = ops_.create(account("shop"), 0);
  ASSERT_FALSE(no_mounts);
  EXPECT_EQ(no_mounts.error(), *host_->mounts_error);
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "lstat /home/shop"}));

  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  user_appears_after_first_id();
  host_->programs["quotaon"] = [](const std::vector<std::string>&) -> AccountResult<core::process::CommandOutcome> {
    return core::Err{AccountError::command_not_started("/usr/sbin/quotaon", "No such file or directory (os error 2)")};
  };
  auto no_quotaon = ops_.create(account("shop"), 0);
  ASSERT_FALSE(no_quotaon);
  EXPECT_EQ(no_quotaon.error().kind(), AccountError::Kind::CommandNotStarted);
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "lstat /home/shop", "quotaon -p /home"}));
}

// ---- quota arguments --------------------------------------------------------------------

TEST_F(Operations, QuotaBytesBecomeBlocksRoundedUp) {
  // The first two numbers of the setquota call are the soft and hard block limits, kept equal so
  // that there is no grace range between them. The last two are the inode limits, and 0 leaves
  // those unlimited; 0 bytes does the same for the blocks.
  struct Case {
    std::uint64_t bytes;
    const char* blocks;
  };
  const Case cases[] = {
      {0, "0"}, {1, "1"}, {1023, "1"}, {1024, "1"}, {1025, "2"}, {1 << 20, "1024"},
      {18446744073709551615ull, "18014398509481984"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // One host serves all rows here, so the earlier rows' calls are cleared to leave a single
    // setquota line to compare.
    host_->calls.clear();
    ASSERT_TRUE(ops_.apply_quota(account("shop"), c.bytes));
    EXPECT_EQ(host_->calls, (Calls{std::string("setquota -u shop ") + c.blocks + " " + c.blocks +
                                   " 0 0 /home"}));
  }
}

// ---- reading the id and shadow tools ------------------------------------------------

TEST_F(Operations, ReadUidAcceptsOnlyOneUnsignedThirtyTwoBitNumber) {
  // White space around the number and one leading "+" are accepted; a second number, a second
  // sign, a minus or a hexadecimal form is not. The limit is 2^32 - 1 = 4294967295, and the value
  // one above it is refused instead of wrapping to 0, which would be root's uid.
  struct Case {
    const char* out;
    int status;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {"1001\n", 0, 1001},
      {"+1001", 0, 1001},
      {" 1001\n", 0, 1001},
      {"4294967295\n", 0, 4294967295u},
      {"1001\n", 1, 1001},  // the status is not looked at
      {"", 0, std::nullopt},
      {"\n", 1, std::nullopt},
      {"4294967296\n", 0, std::nullopt},
      {"-1\n", 0, std::nullopt},
      {"++1001\n", 0, std::nullopt},
      {"1001 1002\n", 0, std::nullopt},
      {"0x3e9\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.out + "'");
    host_->answer("id", exited(c.status, c.out));
    auto r = ops_.read_uid(account("shop"));
    if (c.uid) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.uid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AccountError::unreadable_output("/usr/bin/id"));
      EXPECT_EQ(r.error().to_string(), "could not read the output of /usr/bin/id");
    }
  }
}

// The line must begin with the whole name and a colon, so neither "shopx" nor "sho" passes for
// shop. The field then runs to the next colon or to the end of the line, which is why "shop:"
// alone reads as Empty and "shop:*" as NoPassword.
TEST_F(Operations, StoredPasswordReadsTheFirstShadowLineOfTheAccount) {
  struct Case {
    const char* out;
    std::optional<StoredPassword> want;
  };
  const Case cases[] = {
      {"shop:!:20000:0:99999:7:::\n", StoredPassword::NoPassword},
      {"shop::20000:0:99999:7:::\n", StoredPassword::Empty},
      {"shop:!$y$j9T$abc:20000::::::\n", StoredPassword::LockedHash},
      {"shop:$y$j9T$abc:20000::::::\r\n", StoredPassword::Usable},
      {"shop:", StoredPassword::Empty},
      {"shop:*\nother:$y$x:1::::::\n", StoredPassword::NoPassword},
      {"shopx:$y$j9T$abc:1::::::\n", std::nullopt},  // another name
      {"sho:$y$j9T$abc:1::::::\n", std::nullopt},
      {"shop\n", std::nullopt},  // no ":"
      {"", std::nullopt},
      {"\nshop:$y$x:1::::::\n", std::nullopt},  // only the first line counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    host_->answer("getent", exited(0, c.out));
    auto r = ops_.stored_password(account("shop"));
    if (c.want) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AccountError::unreadable_output("/usr/bin/getent"));
    }
  }
  // A failing getent is reported with its status and its output is not parsed, unlike the id tool
  // in read_uid, whose status plays no part.
  host_->answer("getent", exited(2));
  auto missing = ops_.stored_password(account("shop"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AccountError::command_exited("/usr/bin/getent", 2));
}

// ---- suspend and unsuspend -----------------------------------------------------------

TEST_F(Operations, SuspendLocksThePasswordThenSetsTheNoLoginShell) {
  // The id tool is given an answer it should never be asked for: were it run, its line would
  // appear in the calls and fail the comparison.
  host_->answer("id", exited(0, "1001\n"));
  ASSERT_TRUE(ops_.suspend(account("shop")));
  // The password and group databases answer for a hosting account: no id
  // tool.
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "read /etc/group", "usermod --lock shop",
                                 "usermod --shell /usr/sbin/nologin shop"}));

  // With no entry in the password database the id tool has the last word, and its status 1 means
  // that the user does not exist at all. No usermod may follow.
  host_ = std::make_shared<FakeSystemHost>();
  ops_ = AccountOperations(host_, kDebian);
  host_->passwd = "root:x:0:0:root:/root:/bin/bash\n";
  host_->answer("id", exited(1));
  auto missing = ops_.suspend(account("shop"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "account 'shop' was not found");
  EXPECT_EQ(host_->calls, (Calls{"read /etc/passwd", "id -u shop"}));
}

// Only a hash behind a "!" has something to give back. Taking the mark off a bare "!" would leave
// an empty field, and an empty field is a login without a password; so those rows skip the unlock
// but still set the shell.
TEST_F(Operations, UnsuspendUnlocksOnlyALockedHash) {
  struct Case {
    const char* field;
    bool unlocks;
  };
  const Case cases[] = {
      {"!$y$j9T$abc", true}, {"!", false}, {"!!", false}, {"*", false},
      {"", false},           {"$y$j9T$abc", false}, {"!*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    host_->answer("id", exited(0, "1001\n"));
    host_->answer("getent", exited(0, std::string("shop:") + c.field + ":20000:0:99999:7:::\n"));
    ASSERT_TRUE(ops_.unsuspend(account("shop")));
    // The stored password is read after the account check and before any usermod, since the field
    // decides whether the unlock is among the steps.
    Calls want{"read /etc/passwd", "read /etc/group", "getent shadow shop"};
    if (c.unlocks) want.push_back("usermod --unlock shop");
    want.push_back("usermod --shell /usr/sbin/nologin shop");
    EXPECT_EQ(host_->calls, want);
  }
}

// ---- the hosting-account check ------------------------------------------------------

TEST_F(Operations, OnlyHostingAccountsAreSuspendedUnsuspendedOrMeasured) {
  // For a refused row, an empty logged_uid means that the password database has no entry of the
  // name, and the expected calls below are worked out from that. The group has a default so that
  // only rows about groups need to give one.
  struct Case {
    const char* name;
    const char* account;
    std::string passwd;
    std::string login_defs;
    bool hosting;
    const char* logged_uid;
    const char* logged_home;
    std::string group = "root:x:0:\nshop:x:1001:\n";
  };
  const std::string root = "root:x:0:0:root:/root:/bin/bash\n";
  const std::string shop = "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  // A hosting account passes all of these: uid and gid at or above the host's floors, a home of
  // exactly /home/NAME, and a group of its own name with no members and no second line for its
  // gid. Another entry may share the gid only as shop_ftp does, which has uid 1001 too; other has
  // 1002 and is refused.
  const Case cases[] = {
      {"a hosting account", "shop", "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n", "", true, "",
       ""},
      {"root", "root", root, "", false, "0", "/root"},
      {"root homed like an account", "root", "root:x:0:0::/home/root:/bin/bash\n", "", false, "0",
       "/home/root"},
      {"a system user", "daemon", "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n", "", false,
       "1", "/usr/sbin"},
      {"a system user homed under /home", "syslog",
       "syslog:x:104:111::/home/syslog:/usr/sbin/nologin\n", "", false, "104", "/home/syslog"},
      {"the root group", "shop", "shop:x:1001:0::/home/shop:/usr/sbin/nologin\n", "", false, "1001",
       "/home/shop"},
      {"a system group", "shop", "shop:x:1001:100::/home/shop:/usr/sbin/nologin\n", "", false,
       "1001", "/home/shop"},
      {"below this host's UID_MIN", "shop", "shop:x:1001:5001::/home/shop:/usr/sbin/nologin\n",
       "UID_MIN 5000\nGID_MIN 5000\n", false, "1001", "/home/shop"},
      {"above this host's floors", "shop", "shop:x:5001:5001::/home/shop:/usr/sbin/nologin\n",
       "UID_MIN\t\t5000\nGID_MIN 5000\n", true, "", "", "shop:x:5001:\n"},
      // The account's group is ended with it: it must be its own.
      {"a primary group another user has too", "shop",
       shop + "other:x:1002:1001::/home/other:/usr/sbin/nologin\n", "", false, "1001", "/home/shop"},
      {"a primary group with a member", "shop", shop, "", false, "1001", "/home/shop",
       "shop:x:1001:other\n"},
      {"a primary group of another name", "shop", shop, "", false, "1001", "/home/shop",
       "clients:x:1001:\n"},
      {"a second group with the gid", "shop", shop, "", false, "1001", "/home/shop",
       "shop:x:1001:\nclients:x:1001:\n"},
      {"no group with the gid", "shop", shop, "", false, "1001", "/home/shop", "root:x:0:\n"},
      {"the account's own logins share it", "shop",
       shop + "shop_ftp:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n", "", true, "", ""},
      {"a trailing slash on the home", "shop", "shop:x:1001:1001::/home/shop/:/usr/sbin/nologin\n",
       "", false, "1001", "/home/shop/"},
      {"a login homed at its jail", "shop_ftp",
       "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
       "shop_ftp:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n",
       "", false, "1001", "/var/lib/qorin-ftps/shop"},
      {"known to the id tool only", "shop", root, "", false, "", ""},
      {"the first of two entries decides", "shop",
       "shop:x:0:0::/root:/bin/bash\nshop:x:1001:1001::/home/shop:/usr/sbin/nologin\n", "", false,
       "0", "/root"},
      {"a later entry does not", "shop",
       "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\nshop:x:0:0::/root:/bin/bash\n", "", true, "",
       ""},
  };
  using Op = std::function<bool(AccountOperations&, const core::validation::AccountName&)>;
  // The four operations return different types, so each is reduced to whether it succeeded.
  // Running the whole table through all of them shows that the same check stands before each one.
  const std::pair<const char*, Op> operations[] = {
      {"require_hosting_account",
       [](AccountOperations& o, const auto& a) { return bool(o.require_hosting_account(a)); }},
      {"suspend", [](AccountOperations& o, const auto& a) { return bool(o.suspend(a)); }},
      {"unsuspend", [](AccountOperations& o, const auto& a) { return bool(o.unsuspend(a)); }},
      {"usage", [](AccountOperations& o, const auto& a) { return bool(o.usage(a)); }},
  };
  for (const auto& c : cases) {
    for (const auto& [op_name, op] : operations) {
      SCOPED_TRACE(std::string(c.name) + ", " + op_name);
      host_ = std::make_shared<FakeSystemHost>();
      ops_ = AccountOperations(host_, kDebian);
      host_->passwd = c.passwd;
      host_->group = c.group;
      host_->login_defs = c.login_defs;
      // The id tool gives a plausible uid in every row, so a refusal cannot come from it. The row
      // known to that tool only shows that its word is not enough: without a password entry there
      // is no home or group to check.
      host_->answer("id", exited(0, "1001\n"));
      host_->answer("getent", exited(0, std::string(c.account) + ":!:1::::::\n"));
      LogCapture log;
      const bool ok = op(ops_, account(c.account));
      const std::string logged = log.text();
      EXPECT_EQ(ok, c.hosting);
      if (c.hosting) {
        EXPECT_EQ(count_of(logged, "not a hosting account"), 0u) << logged;
        continue;
      }
      // The id tool is asked only when the password database has no entry.
      Calls want{"read /etc/passwd"};
      if (std::string(c.logged_uid).empty()) want.push_back(std::string("id -u ") + c.account);
      // The group database is read only when the name has an entry.
      if (!std::string(c.logged_uid).empty()) want.push_back("read /etc/group");
      EXPECT_EQ(host_->calls, want);
      // The line break at the end pins the last field: without it, a logged home of /home/shop/
      // would also match the text for /home/shop.
      EXPECT_EQ(count_of(logged, std::string("refused a user that is not a hosting account account=") +
                                     c.account + " uid=" + c.logged_uid + " home=" + c.logged_home +
                                     "\n"),
                1u)
          << logged;
    }
  }
}

// A password database that cannot be read is an error of its own. The id tool is ready to answer
// 1001, yet the operation must not fall back on it, since the fallback is for a name without an
// entry and not for an unknown state.
TEST_F(Operations, HostingCheckErrors) {
  host_->answer("id", exited(0, "1001\n"));
  host_->passwd_error = AccountError::host_state("could not read /etc/passwd");
  auto unreadable = ops_.suspend(account("shop"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(),
            "could not inspect a home directory or the password database: could not read /etc/passwd");

  host_->passwd_error.reset();
  // Now the database can be read but has no shop, and the id tool says no as well: only with both
  // does the answer become NotFound.
  host_->passwd = "root:x:0:0:root:/root:/bin/bash\n";
  host_->answer("id", exited(1));
  auto missing = ops_.require_hosting_account(account("shop"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AccountError::not_found("shop"));
}

// ---- a refusing tool's standard error -------------------------------------------------

TEST_F(Operations, ARefusingToolsStandardErrorIsLoggedTrimmedAndCutNeverReturned) {
  // 2000 characters are 4000 bytes, and the part kept is 512 characters or 1024 bytes. A cut
  // counted in bytes would keep just 256 of them, so the two ways of counting cannot be confused.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "\xc3\xa9";  // é, two bytes each
  std::string first_512;
  for (int i = 0; i < 512; ++i) first_512 += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string err;
    std::string logged;  // the stderr field, or empty for no event
  };
  const Case cases[] = {
      {"2000 two-byte characters", " \n" + many + "\n", first_512},
      {"a short text, trimmed", "  usermod: user 'shop' is currently used by process 7\n\n",
       "usermod: user 'shop' is currently used by process 7"},
      {"nothing", "", ""},
      {"only white space", " \n\t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    host_->answer("id", exited(0, "1001\n"));
    host_->answer("usermod", exited(8, "", c.err));
    LogCapture log;
    auto r = ops_.suspend(account("shop"));
    const std::string logged = log.text();
    ASSERT_FALSE(r);
    // The error equals one built from the program and status alone, so the tool's own words are in
    // the log and not in what the caller receives.
    EXPECT_EQ(r.error(), AccountError::command_exited("/usr/sbin/usermod", 8));
    EXPECT_EQ(r.error().to_string(), "/usr/sbin/usermod failed with status 8");
    // Text that is empty after trimming writes no event at all, not one with an empty field; the
    // returned error still tells of the failure.
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // The line break after the expected text proves the cut: a longer text would also contain
      // the first 512 characters, but not followed by the end of the line.
      EXPECT_EQ(count_of(logged, "WARN qorin_ops::accounts::account_error: a system tool refused an "
                                 "account operation program=/usr/sbin/usermod status=8 stderr=" +
                                     c.logged + "\n"),
                1u)
          << logged;
    }
  }
}

// A tool ended by a signal has no exit code of its own, and -1 stands in for it. It must count as
// a failure, so the shell change that follows the lock is not what decides the result.
TEST_F(Operations, ASignalledToolFailsWithStatusMinusOne) {
  host_->answer("id", exited(0, "1001\n"));
  host_->answer("usermod", exited(-1));
  auto r = ops_.suspend(account("shop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "/usr/sbin/usermod failed with status -1");
}

// ---- usage ------------------------------------------------------------------------------

TEST_F(Operations, UsageMeasuresTheHomeAndReadsTheLimitOnlyWhereQuotasAreEnforced) {
  // Both filesystems have quotas on, so the report can hold a line for each and the mounts are
  // needed to tell which one is /home's.
  const std::string two_filesystems =
      "/dev/sda1 / ext4 rw,relatime,usrquota 0 0\n/dev/sdb1 /home ext4 rw,relatime,usrquota 0 0\n";
  const std::string report_header =
      "Disk quotas for user shop (uid 1001): \n"
      "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n";
  struct Case {
    const char* name;
    std::string mounts;
    std::string quotaon;
    std::string quota;  // the report, when the quota tool is expected to run
    AccountQuota want;
  };
  // Three answers are kept apart: quotas not enforceable, with the reason; a hard limit, which may
  // be 0; and no hard limit, when the report has no line for /home's device. For the row with two
  // lines, 8192 is right and 900 would be the root filesystem's.
  const Case cases[] = {
      {"no quotas", "/dev/sdb1 /home ext4 rw 0 0\n", "", "",
       AccountQuota::not_enforceable(QuotaEnforceability::NotConfigured)},
      {"mount option only", "/dev/sdb1 /home ext4 rw,usrquota 0 0\n",
       "user quota on /home (/dev/sdb1) is off\n", "",
       AccountQuota::not_enforceable(QuotaEnforceability::MountOptionOnly)},
      {"the limit of /home", two_filesystems, kQuotaOn,
       report_header + "      /dev/sdb1     120  1048576 1048576           7       0       0\n",
       AccountQuota::hard_limit({1048576})},
      {"/home's line after another filesystem's", two_filesystems, kQuotaOn,
       report_header + "      /dev/sda1      80     500     900           3       0       0\n" +
           "      /dev/sdb1    9000    4096    8192           7       0       0\n",
       AccountQuota::hard_limit({8192})},
      {"only another filesystem's line", two_filesystems, kQuotaOn,
       report_header + "      /dev/sda1      80     500     900           3       0       0\n",
       AccountQuota::no_hard_limit()},
      {"over the limit", two_filesystems, kQuotaOn,
       report_header + "      /dev/sdb1  2000*    1000    1500*  6days       7       0       0\n",
       AccountQuota::hard_limit({1500})},
      {"no limit set", two_filesystems, kQuotaOn,
       report_header + "      /dev/sdb1     120       0       0           7       0       0\n",
       AccountQuota::hard_limit({0})},
      {"only the header", two_filesystems, kQuotaOn, report_header, AccountQuota::no_hard_limit()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeSystemHost>();
    ops_ = AccountOperations(host_, kDebian);
    host_->answer("id", exited(0, "1001\n"));
    host_->mounts = c.mounts;
    // More than 32 bits can hold, so a size narrowed on its way into the result would not compare
    // equal.
    host_->sizes["/home/shop"] = 123456789012;
    host_->answer("quotaon", exited(0, c.quotaon));
    // Every report comes with status 1 and is still expected to be read: quota also exits non-zero
    // when a user is over the limit, which is an answer and not a failure.
    host_->answer("quota", exited(c.quota.empty() ? 0 : 1, c.quota));
    auto r = ops_.usage(account("shop"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (AccountUsage{123456789012, c.want}));
    Calls want{"read /etc/passwd", "read /etc/group", "quotaon -p /home"};
    // Without enforcement the quota tool is not run, as its report could not say anything about a
    // limit in effect.
    if (c.want.kind() != AccountQuota::Kind::NotEnforceable) want.push_back("quota -u -w shop");
    EXPECT_EQ(host_->calls, want);
  }
}

// Usage gives no partial answer: although the home could still be measured, a failure to read the
// mounts or to start the quota tool is returned in place of the size.
TEST_F(Operations, UsageFailures) {
  host_->answer("id", exited(0, "1001\n"));
  host_->mounts_error = AccountError::host_state("could not read /proc/mounts");
  auto no_mounts = ops_.usage(account("shop"));
  ASSERT_FALSE(no_mounts);
  EXPECT_EQ(no_mounts.error(), *host_->mounts_error);

  host_->mounts_error.reset();
  // The mount line has no quota option, yet quotaon reports quotas on, and that is enough for the
  // quota tool to be tried; its failure to start is then the error returned.
  host_->mounts = "/dev/sdb1 /home ext4 rw 0 0\n";
  host_->answer("quotaon", exited(0, kQuotaOn));
  host_->programs["quota"] = [](const std::vector<std::string>&) -> AccountResult<core::process::CommandOutcome> {
    return core::Err{AccountError::command_not_started("/usr/bin/quota", "Permission denied (os error 13)")};
  };
  auto no_quota_tool = ops_.usage(account("shop"));
  ASSERT_FALSE(no_quota_tool);
  EXPECT_EQ(no_quota_tool.error().kind(), AccountError::Kind::CommandNotStarted);
}

}  // namespace
}  // namespace qorin::ops::accounts

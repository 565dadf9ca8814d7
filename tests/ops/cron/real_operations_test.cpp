// The cron operations through the process host with the real crontab
// program: the lines others wrote come back as the program listed them
// after every kind of change, an installed line runs its command as the
// account and leaves its output where the agent reads it, creators that
// race respect the allowance, and a table too large to read back is never
// installed.
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "ops/cron/cron_operations.hpp"
#include "ops/cron/fake_host.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/cron/sandbox_support.hpp"

using namespace std::string_literals;

namespace qorin::ops::cron {
namespace {

using namespace testing;  // NOLINT
using core::validation::CronCommand;
using core::validation::CronSchedule;
using core::validation::EnvVarName;
using core::validation::EnvVarValue;

CronSchedule schedule(std::string_view minute = "*") {
  return CronSchedule::parse(minute, "*", "*", "*", "*").value();
}
CronCommand cmd(std::string_view text) { return CronCommand::parse(text).value(); }
CronEnvironment var(std::string_view name, std::string_view value) {
  return CronEnvironment{EnvVarName::parse(name).value(), EnvVarValue::parse(value).value()};
}

class RealOperations : public ::testing::Test {
 protected:
  void use(const std::string& name) {
    ASSERT_NE(make_account(name), 0u);
    (void)shell("crontab -u " + name + " -r 2>/dev/null");
    sh("rm -rf /home/" + name + "/.qorin");
    account_ = name;
  }
  core::validation::AccountName account() const { return name_of(account_); }

  ProcessCronHost host_{kDebian};
  std::string account_;
};

TEST_F(RealOperations, ForeignLinesSurviveEveryChange) {
  use("trip");
  // Leading comments (crontab -l drops only its own header), a NUL, bytes
  // that are not UTF-8, empty lines, a carriage return, a job of the account.
  const std::string foreign = "# my own header\n# second\n\n# a\0b\n#\xff\xfe\n"
                              "5 4 * * * echo \xff\n# dos\r\n\n"s;
  ASSERT_EQ(install_table("trip", foreign), 0);
  const std::string listed = listed_table("trip");
  // What the agent keeps is what the program lists: every byte but the
  // carriage return, which Debian's crontab lists as "\r".
  std::string expected = foreign;
  expected.replace(expected.find('\r'), 1, "\\r");
  ASSERT_EQ(listed, expected);

  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const std::string table = listed_table("trip");
    ASSERT_GT(table.size(), listed.size());
    EXPECT_EQ(table.substr(0, listed.size()), listed);
    EXPECT_EQ(table.back(), '\n');
    EXPECT_EQ(table.substr(listed.size(), 69),
              "# qorin: managed section - every line below is rewritten by the panel");
  };
  auto id = create_cron_entry(host_, kDebian, account(), schedule(), cmd("echo one"), std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  check("create");
  ASSERT_TRUE(update_cron_entry(host_, kDebian, account(), *id, schedule("5"), cmd("echo two")));
  check("update");
  ASSERT_TRUE(set_cron_entry_enabled(host_, kDebian, account(), *id, false));
  check("disable");
  ASSERT_TRUE(set_cron_environment(host_, kDebian, account(), {var("A", "1=2")}));
  check("environment");
  ASSERT_TRUE(set_account_cron_suspended(host_, kDebian, account(), true));
  check("suspend");
  ASSERT_TRUE(set_account_cron_suspended(host_, kDebian, account(), false));
  check("resume");
  auto listing = list_cron_entries(host_, account());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].command, std::optional<std::string>("echo two"));
  EXPECT_EQ((*listing)[0].schedule, schedule("5"));
  EXPECT_FALSE((*listing)[0].enabled);
  ASSERT_TRUE(delete_cron_entry(host_, kDebian, account(), *id));
  check("delete");
  EXPECT_EQ(*inspect_account_cron(host_, account()), (CronInspection{0, 0, 8}));
}

TEST_F(RealOperations, InstalledLineRunsTheCommandAsTheAccount) {
  use("runner");
  ASSERT_TRUE(set_cron_environment(host_, kDebian, account(), {var("GREETING", "hello there")}));
  auto id = create_cron_entry(host_, kDebian, account(), schedule(),
                              cmd("echo \"$GREETING from $(id -un)\"; exit 3"), std::nullopt);
  ASSERT_TRUE(id) << id.error().message();

  // The line's command part, run the way cron runs it: as the account, with
  // the table's environment.
  const std::string table = listed_table("runner");
  const std::string marker = "# qorin-entry: " + id->str() + "\n";
  const std::size_t at = table.find(marker);
  ASSERT_NE(at, std::string::npos) << table;
  std::string line = table.substr(at + marker.size());
  line = line.substr(0, line.find('\n'));
  const std::string command = line.substr(std::string("* * * * * ").size());
  EXPECT_EQ(command.substr(0, 8), "/bin/sh ");
  ASSERT_EQ(as_account("runner", "export GREETING='hello there'; " + command), 0);

  const std::string dir = "/home/runner/.qorin/cron/" + id->str();
  const uid_t uid = make_account("runner");
  EXPECT_EQ(meta(dir + ".log").uid, uid);
  EXPECT_EQ(meta(dir + ".exit").uid, uid);
  auto output = get_cron_entry_output(host_, account(), *id);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->output, std::optional<std::string>("hello there from runner\n"));
  ASSERT_TRUE(output->last_run.has_value());
  EXPECT_EQ(output->last_run->exit_status, std::optional<std::int32_t>(3));
  struct stat st {};
  ASSERT_EQ(::stat((dir + ".exit").c_str(), &st), 0);
  EXPECT_EQ(output->last_run->finished_at.time_since_epoch().count(), st.st_mtim.tv_sec);
}

TEST_F(RealOperations, RacingCreatorsRespectTheAllowance) {
  use("racers");
  constexpr int kCreators = 8;
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      auto r = create_cron_entry(host_, kDebian, account(), schedule(),
                                 cmd("echo " + std::to_string(i)), 5);
      if (r) {
        ++created;
      } else if (r.error() == CronError(CronError::Kind::AllowanceUsedUp)) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 5);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(other.load(), 0);
  auto listing = list_cron_entries(host_, account());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 5u);
  // Every entry kept its own command file; no refused creator left one.
  for (const auto& entry : *listing) EXPECT_TRUE(entry.command.has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator("/home/racers/.qorin/cron"), fs::directory_iterator()), 5);
}

// What an account appends below the section with crontab -e (a job, a
// comment, a variable), with its own lines above as well: every panel
// change keeps each of them byte for byte and counts them as the
// account's own lines.
TEST_F(RealOperations, LinesAppendedBelowTheSectionSurviveEveryChange) {
  use("keeper");
  ASSERT_TRUE(set_cron_environment(host_, kDebian, account(), {var("PANEL", "1")}));
  auto first = create_cron_entry(host_, kDebian, account(), schedule(), cmd("echo one"), std::nullopt);
  ASSERT_TRUE(first);
  const std::vector<std::string> own = {"# above", "*/7 * * * * echo appended >> /home/keeper/out",
                                        "# my own note", "MINE=yes"};
  ASSERT_EQ(install_table("keeper", own[0] + "\n" + listed_table("keeper") + own[1] + "\n" + own[2] +
                                        "\n" + own[3] + "\n"),
            0);

  std::optional<core::validation::CronEntryId> second;
  struct Step {
    std::string name;
    std::function<CronResult<void>()> run;
  };
  const std::vector<Step> steps = {
      {"create", [&]() -> CronResult<void> {
         auto id = create_cron_entry(host_, kDebian, account(), schedule("5"), cmd("echo two"), std::nullopt);
         if (!id) return core::Err{id.error()};
         second = *id;
         return core::Unit{};
       }},
      {"update", [&] { return update_cron_entry(host_, kDebian, account(), *first, schedule("9"), cmd("echo 1")); }},
      {"disable", [&] { return set_cron_entry_enabled(host_, kDebian, account(), *first, false); }},
      {"enable", [&] { return set_cron_entry_enabled(host_, kDebian, account(), *first, true); }},
      {"environment", [&] { return set_cron_environment(host_, kDebian, account(), {var("B", "2")}); }},
      {"no environment", [&] { return set_cron_environment(host_, kDebian, account(), {}); }},
      {"suspend", [&] { return set_account_cron_suspended(host_, kDebian, account(), true); }},
      {"resume", [&] { return set_account_cron_suspended(host_, kDebian, account(), false); }},
      {"delete", [&] { return delete_cron_entry(host_, kDebian, account(), *second); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto r = step.run();
    ASSERT_TRUE(r) << r.error().message();
    const std::string table = "\n" + listed_table("keeper");
    for (const auto& line : own) EXPECT_NE(table.find("\n" + line + "\n"), std::string::npos) << line << table;
    auto inspection = inspect_account_cron(host_, account());
    ASSERT_TRUE(inspection);
    EXPECT_EQ(inspection->foreign_line_count, own.size());
    auto listing = list_cron_entries(host_, account());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->front().id, *first);
  }
}

// The duplicate check through the real files: a duplicate is found among
// commands of the same length, in a file the account rewrote without its
// newline, only for the same schedule; a command file the account replaced
// by a link fails every creation with that schedule.
TEST_F(RealOperations, ADuplicateIsFoundInTheAccountsCommandFiles) {
  use("dupes");
  std::map<std::string, core::validation::CronEntryId> ids;
  for (const char* text : {"echo one", "echo two", "echo three"}) {
    auto id = create_cron_entry(host_, kDebian, account(), schedule(), cmd(text), std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    ids.emplace(text, *id);
  }
  const std::string dir = ".qorin/cron/";
  ASSERT_EQ(as_account("dupes", "cd /home/dupes && printf 'echo three' > " + dir + std::string(ids.at("echo three").as_str()) +
                                    ".cmd"),
            0);
  struct Case {
    std::string command;
    std::string minute;
    std::optional<CronError::Kind> refused;
  };
  const std::vector<Case> cases = {
      {"echo two", "*", CronError::Kind::EntryExists},
      {"echo three", "*", CronError::Kind::EntryExists},
      {"echo one", "7", std::nullopt},
      {"echo twos", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " at " + c.minute);
    const std::string before = listed_table("dupes");
    auto r = create_cron_entry(host_, kDebian, account(), schedule(c.minute), cmd(c.command), std::nullopt);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.refused);
      EXPECT_EQ(listed_table("dupes"), before);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }

  ASSERT_EQ(as_account("dupes", "cd /home/dupes && ln -sf /etc/shadow " + dir + std::string(ids.at("echo one").as_str()) + ".cmd"), 0);
  const std::string before = listed_table("dupes");
  for (const char* text : {"echo six", "a command longer than any file here"}) {
    SCOPED_TRACE(text);
    auto r = create_cron_entry(host_, kDebian, account(), schedule(), cmd(text), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CronError(CronError::Kind::FilesUnreadable));
    EXPECT_EQ(listed_table("dupes"), before);
  }
}

TEST_F(RealOperations, TableTooLargeToReadBackLeavesTheTable) {
  use("bulky");
  auto id = create_cron_entry(host_, kDebian, account(), schedule(), cmd("echo x"), std::nullopt);
  ASSERT_TRUE(id);
  const std::string before = listed_table("bulky");
  std::vector<CronEnvironment> variables;
  for (int i = 0; i < 263; ++i) {
    std::string name = "V" + std::to_string(i);
    name.resize(64, 'X');
    // 998 bytes, the longest line cron reads back.
    variables.push_back(var(name, std::string(933, 'v')));
  }
  auto r = set_cron_environment(host_, kDebian, account(), variables);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(-2));
  EXPECT_EQ(listed_table("bulky"), before);
  // Everything still answers.
  EXPECT_TRUE(list_cron_entries(host_, account()));
  EXPECT_TRUE(delete_cron_entry(host_, kDebian, account(), *id));
}

// Every operation, for a name that is not a hosting account: refused as
// Privileged before the crontab program or a child as the account runs, so
// no table but a hosting account's is ever read or written.
TEST_F(RealOperations, EveryOperationRefusesWhatIsNoHostingAccount) {
  const uid_t owner = make_account("ownerac");
  ASSERT_NE(owner, 0u);
  sh("id highuid >/dev/null 2>&1 || useradd -m -u 60001 highuid");
  sh("id homedout >/dev/null 2>&1 || useradd -m -d /srv/homedout homedout");
  // An FTPS or SFTP login: the account's ids, its jail as the home.
  sh("id ownerac_ftp >/dev/null 2>&1 || useradd --home-dir /var/lib/qorin-ftps/ownerac "
     "--no-create-home --non-unique --uid " + std::to_string(owner) + " --gid " +
     std::to_string(owner) + " ownerac_ftp");
  using K = core::privs::PrivError::Kind;
  const std::vector<std::pair<std::string, K>> accounts = {
      {"root", K::RootUser},          {"daemon", K::BelowIdFloor},
      {"www-data", K::BelowIdFloor},  {"nobody", K::AboveIdCeiling},
      {"highuid", K::AboveIdCeiling}, {"homedout", K::ForeignHome},
      {"ownerac_ftp", K::ForeignHome},
  };
  for (const auto& [who, kind] : accounts) {
    if (who == "www-data") continue;
    ASSERT_EQ(install_table(who, "# " + who + "'s own\n"), 0) << who;
  }
  // From here on every run of the crontab program is recorded.
  sh("cp /usr/bin/crontab /run/qorin-real-crontab; rm -f /run/qorin-crontab-calls");
  std::optional<BoundProgram> recorder;
  recorder.emplace("/usr/bin/crontab",
                   "#!/bin/sh\necho \"$*\" >> /run/qorin-crontab-calls\nexec /run/qorin-real-crontab \"$@\"\n");
  ASSERT_TRUE(recorder->active());

  const auto id = entry_id("0f8c2a44-1b2c-4d3e-8f40-123456789abc");
  for (const auto& [who, kind] : accounts) {
    SCOPED_TRACE(who);
    // www-data is not a valid account name; the others are.
    auto parsed = core::validation::AccountName::parse(who);
    if (!parsed) continue;
    const auto& name = *parsed;
    const CronError refused = CronError::privileged(core::privs::PrivError(kind));
    auto expect_refused = [&](const char* what, const auto& r) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), refused) << what << ": " << r.error().message();
    };
    expect_refused("list", list_cron_entries(host_, name));
    expect_refused("create", create_cron_entry(host_, kDebian, name, schedule(), cmd("id"), std::nullopt));
    expect_refused("update", update_cron_entry(host_, kDebian, name, id, schedule(), cmd("id")));
    expect_refused("delete", delete_cron_entry(host_, kDebian, name, id));
    expect_refused("enable", set_cron_entry_enabled(host_, kDebian, name, id, true));
    expect_refused("output", get_cron_entry_output(host_, name, id));
    expect_refused("environment", get_cron_environment(host_, name));
    expect_refused("set environment",
                   set_cron_environment(host_, kDebian, name, {var("LD_PRELOAD", "/tmp/x.so")}));
    expect_refused("suspend", set_account_cron_suspended(host_, kDebian, name, true));
    expect_refused("inspect", inspect_account_cron(host_, name));
  }
  EXPECT_EQ(slurp("/run/qorin-crontab-calls"), "");
  recorder.reset();
  for (const auto& [who, kind] : accounts) {
    if (who == "www-data") continue;
    EXPECT_EQ(listed_table(who), "# " + who + "'s own\n") << who;
  }
  EXPECT_FALSE(fs::exists("/srv/homedout/.qorin"));
  EXPECT_FALSE(fs::exists("/home/ownerac/.qorin"));
}

}  // namespace
}  // namespace qorin::ops::cron

// The cron operations through the process host with the real crontab
// program: the lines others wrote come back as the program listed them
// after every kind of change, an installed line runs its command as the
// account and leaves its output where the agent reads it, creators that
// race respect the allowance, and a table too large to read back is never
// installed.
#include <atomic>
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

TEST_F(RealOperations, TableTooLargeToReadBackLeavesTheTable) {
  use("bulky");
  auto id = create_cron_entry(host_, kDebian, account(), schedule(), cmd("echo x"), std::nullopt);
  ASSERT_TRUE(id);
  const std::string before = listed_table("bulky");
  std::vector<CronEnvironment> variables;
  for (int i = 0; i < 263; ++i) {
    std::string name = "V" + std::to_string(i);
    name.resize(64, 'X');
    variables.push_back(var(name, std::string(934, 'v')));
  }
  auto r = set_cron_environment(host_, kDebian, account(), variables);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(-2));
  EXPECT_EQ(listed_table("bulky"), before);
  // Everything still answers.
  EXPECT_TRUE(list_cron_entries(host_, account()));
  EXPECT_TRUE(delete_cron_entry(host_, kDebian, account(), *id));
}

TEST_F(RealOperations, OperationsRefuseRootBeforeAnyProgramRuns) {
  ASSERT_EQ(install_table("root", "# root's own\n"), 0);
  const auto root = name_of("root");
  auto r = set_cron_environment(host_, kDebian, root, {var("X", "1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CronError::Kind::Privileged);
  EXPECT_EQ(r.error().message(),
            "privileged work as the account failed: account resolves to the root user");
  EXPECT_FALSE(set_account_cron_suspended(host_, kDebian, root, true));
  EXPECT_FALSE(list_cron_entries(host_, root));
  EXPECT_EQ(listed_table("root"), "# root's own\n");
}

}  // namespace
}  // namespace qorin::ops::cron

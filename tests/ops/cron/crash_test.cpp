// A changing cron operation cut short by SIGKILL, before each of its host
// steps and at random moments with the real host, never leaves a managed
// entry without its command file, nor a table that no longer lists.
//
// Each run forks a child that runs the operation and is killed; whatever it
// started (a crontab install, a child writing as the account) runs on to its
// end, as it would after the daemon died, and is waited for before the
// state is checked.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "ops/cron/cron_operations.hpp"
#include "ops/cron/fake_host.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/cron/sandbox_support.hpp"

namespace qorin::ops::cron {
namespace {

using namespace testing;  // NOLINT
using core::validation::AccountName;
using core::validation::CronCommand;
using core::validation::CronEntryId;
using core::validation::CronSchedule;
using core::validation::EnvVarName;
using core::validation::EnvVarValue;

// The real host, which kills its process before its k-th step.
class StopBeforeStep final : public CronHost {
 public:
  StopBeforeStep(const CronHost& inner, int k) : inner_(inner), k_(k) {}

  CronResult<std::optional<std::string>> read_crontab(const CronAccount& a) const override {
    step();
    return inner_.read_crontab(a);
  }
  CronResult<void> install_crontab(const CronAccount& a, std::string_view text) const override {
    step();
    return inner_.install_crontab(a, text);
  }
  CronResult<CronEntryId> new_entry_id() const override {
    step();
    return inner_.new_entry_id();
  }
  CronResult<void> write_command_file(const CronAccount& a, const CronEntryId& id,
                                      std::string_view command) const override {
    step();
    return inner_.write_command_file(a, id, command);
  }
  CronResult<void> write_command_files_into(
      const CronAccount& a, const std::string& tree,
      const std::vector<std::pair<CronEntryId, std::string>>& commands) const override {
    step();
    return inner_.write_command_files_into(a, tree, commands);
  }
  CronResult<std::optional<std::string>> read_command_file(const CronAccount& a,
                                                           const CronEntryId& id) const override {
    step();
    return inner_.read_command_file(a, id);
  }
  CronResult<void> remove_entry_files(const CronAccount& a, const CronEntryId& id) const override {
    step();
    return inner_.remove_entry_files(a, id);
  }
  CronResult<std::optional<CronRunRecord>> read_run_record(const CronAccount& a,
                                                           const CronEntryId& id) const override {
    step();
    return inner_.read_run_record(a, id);
  }
  CronResult<std::optional<std::string>> read_output_tail(const CronAccount& a, const CronEntryId& id,
                                                          std::size_t limit) const override {
    step();
    return inner_.read_output_tail(a, id, limit);
  }

 private:
  void step() const {
    if (++seen_ == k_) ::raise(SIGKILL);
  }
  const CronHost& inner_;
  int k_;
  mutable int seen_ = 0;
};

CronSchedule schedule(std::string_view minute) {
  return CronSchedule::parse(minute, "*", "*", "*", "*").value();
}
CronCommand cmd(std::string_view text) { return CronCommand::parse(text).value(); }

// Every process of the sandbox but its pid 1 and this one has ended.
void wait_for_orphans() {
  const pid_t self = ::getpid();
  for (int round = 0; round < 2000; ++round) {
    bool others = false;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 1 && pid != self) others = true;
    }
    ::closedir(proc);
    if (!others) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "processes left by the killed operation did not end";
}

// One changing operation on the baseline's entries `a` and `b`.
using Operation = std::function<void(const CronHost&, const CronEntryId& a, const CronEntryId& b)>;

class CronCrash : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(make_account("crash"), 0u); }

  // Two entries, one environment variable, and a line of the account's own.
  void baseline() {
    (void)shell("crontab -u crash -r 2>/dev/null");
    sh("rm -rf /home/crash/.qorin");
    ASSERT_EQ(install_table("crash", "# mine\n"), 0);
    auto a = create_cron_entry(host_, kDebian, account_, schedule("1"), cmd("echo a"), std::nullopt);
    auto b = create_cron_entry(host_, kDebian, account_, schedule("2"), cmd("echo b"), std::nullopt);
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
    ASSERT_TRUE(set_cron_environment(
        host_, kDebian, account_,
        {CronEnvironment{EnvVarName::parse("X").value(), EnvVarValue::parse("1").value()}}));
  }

  void expect_whole(const std::string& when) {
    SCOPED_TRACE(when);
    auto listing = list_cron_entries(host_, account_);
    ASSERT_TRUE(listing) << listing.error().message();
    for (const auto& entry : *listing) {
      EXPECT_TRUE(entry.command.has_value()) << "entry " << entry.id.str() << " lost its command file";
    }
    EXPECT_EQ(listed_table("crash").substr(0, 7), "# mine\n");
  }

  // Each changing operation.
  std::vector<std::pair<std::string, Operation>> operations() const {
    const auto account = account_;
    return {
        {"create", [=](const CronHost& h, auto&, auto&) {
           (void)create_cron_entry(h, kDebian, account, schedule("1"), cmd("echo c"), 5);
         }},
        {"update", [=](const CronHost& h, auto& a, auto&) {
           (void)update_cron_entry(h, kDebian, account, a, schedule("3"), cmd("echo A"));
         }},
        {"delete", [=](const CronHost& h, auto&, auto& b) { (void)delete_cron_entry(h, kDebian, account, b); }},
        {"disable", [=](const CronHost& h, auto& a, auto&) {
           (void)set_cron_entry_enabled(h, kDebian, account, a, false);
         }},
        {"environment", [=](const CronHost& h, auto&, auto&) {
           (void)set_cron_environment(h, kDebian, account, {});
         }},
        {"suspend", [=](const CronHost& h, auto&, auto&) {
           (void)set_account_cron_suspended(h, kDebian, account, true);
         }},
    };
  }

  // Forks a child that runs `operation`; `kill_after` (if set) kills it from
  // here. True when the child was killed, false when it ran to its end.
  bool run_child(const Operation& operation, const CronHost& host,
                 std::optional<std::chrono::microseconds> kill_after) {
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      operation(host, a_, b_);
      ::_exit(0);
    }
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    wait_for_orphans();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  ProcessCronHost host_{kDebian};
  AccountName account_ = name_of("crash");
  CronEntryId a_ = entry_id("00000000-0000-4000-8000-000000000000");
  CronEntryId b_ = a_;
};

TEST_F(CronCrash, KilledBeforeEachHostStep) {
  for (const auto& [name, operation] : operations()) {
    for (int k = 1;; ++k) {
      baseline();
      StopBeforeStep dying(host_, k);
      const bool killed = run_child(operation, dying, std::nullopt);
      expect_whole(name + " killed before step " + std::to_string(k));
      if (!killed) break;
      ASSERT_LT(k, 20) << name << " never ran to its end";
    }
  }
}

TEST_F(CronCrash, KilledAtRandomMoments) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int round = 0; round < 6; ++round) {
    for (const auto& [name, operation] : operations()) {
      const int delay = delay_us(random);
      baseline();
      (void)run_child(operation, host_, std::chrono::microseconds(delay));
      expect_whole(name + " killed after " + std::to_string(delay) + " us");
    }
  }
}

}  // namespace
}  // namespace qorin::ops::cron

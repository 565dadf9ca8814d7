// When a reload counts as done, against a scripted master: the decisions
// read from the process table, with time that passes only when the watcher
// pauses. The real master is watched in the sites' end-to-end tests.
#include "ops/sites/reload_wait.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

namespace qorin::ops::sites {

namespace {

using safe_write::Command;
using safe_write::CommandOutcome;
using safe_write::ConfigHost;
using safe_write::SafeWriteError;
using std::chrono::milliseconds;

// What a look at the master shows: its state and which children bear the
// serving title.
struct MasterView {
  pid_t master = 0;
  bool idle = false;
  std::set<pid_t> children;
  std::set<pid_t> serving;
};
using std::chrono_literals::operator""s;

// A master whose views are played in order, each for `span`; the last one
// stays. The reload command moves the script on to `after_reload`.
class ScriptedMaster final : public MasterProbe, public ConfigHost {
 public:
  std::optional<MasterState> look(const std::string& /*pid_file*/) override {
    ++looks;
    const auto& view = current();
    if (!view) return std::nullopt;
    return MasterState{view->master, view->idle, view->children};
  }
  bool serves(pid_t worker) override {
    const auto& view = current();
    const bool serving = view && view->serving.contains(worker);
    ++title_reads[{worker, serving}];
    return serving;
  }
  std::chrono::steady_clock::time_point now() override { return start_ + clock_; }
  void pause(milliseconds span) override { clock_ += span; }

  core::Result<CommandOutcome, SafeWriteError> run(const std::string& program,
                                                   const std::vector<std::string>& args) override {
    ++reloads;
    (void)program;
    (void)args;
    if (!after_reload.empty()) {
      script.clear();
      milliseconds at = clock_;
      for (auto& step : after_reload) {
        at += step.until;
        script.push_back({step.view, at});
      }
      after_reload.clear();
    }
    CommandOutcome outcome;
    outcome.exit_status = exit_status;
    outcome.stderr = exit_status == 0 ? "" : "nginx.service is not active, cannot reload.\n";
    return outcome;
  }

  struct Step {
    std::optional<MasterView> view;
    milliseconds until{0};  // in after_reload: how long the step lasts
  };
  std::deque<Step> script;
  std::vector<Step> after_reload;
  int exit_status = 0;
  int reloads = 0;
  int looks = 0;
  // Title reads by pid and by what they found.
  std::map<std::pair<pid_t, bool>, int> title_reads;
  milliseconds waited() const { return clock_; }

 private:
  const std::optional<MasterView>& current() {
    while (script.size() > 1 && clock_ >= script.front().until) script.pop_front();
    return script.front().view;
  }

  std::chrono::steady_clock::time_point start_{};
  milliseconds clock_{0};
};

// Every child serves unless listed in `untitled` (forked, not yet running).
MasterView idle(std::set<pid_t> serving, std::set<pid_t> untitled = {}) {
  MasterView view{100, true, serving, serving};
  view.children.insert(untitled.begin(), untitled.end());
  return view;
}
MasterView loading(std::set<pid_t> serving) { return {100, false, serving, serving}; }

constexpr ReloadBounds kBounds{milliseconds(2000), milliseconds(30000)};

Command reload_of(const std::string& pid_file) {
  return {"/bin/systemctl", {"reload", "nginx"}, {}, pid_file};
}

struct ReloadCase {
  const char* name;
  std::vector<ScriptedMaster::Step> after;
  // Empty: the reload is served.
  std::string refusal;
  milliseconds waited_at_least{0};
  milliseconds waited_at_most = kBounds.take + milliseconds(100);
};

TEST(ReloadUntilServed, AnswersOnceTheNewGenerationAloneAccepts) {
  const std::vector<ReloadCase> cases = {
      {"new workers replace the old ones, seen soon after",
       {{loading({1, 2}), milliseconds(300)}, {idle({3, 4})}},
       "",
       milliseconds(300),
       milliseconds(330)},
      {"a master the scheduler has not run yet looks idle for a moment",
       {{idle({1, 2}), milliseconds(30)}, {loading({1, 2}), milliseconds(100)}, {idle({3, 4})}},
       "",
       milliseconds(130)},
      {"old workers still accepting beside the new ones are waited for",
       {{loading({1, 2}), milliseconds(100)},
        {idle({1, 2, 3, 4}), milliseconds(200)},
        {idle({3, 4})}},
       "",
       milliseconds(300)},
      {"an old worker stuck in I/O, titled for ever, gets a short grace once "
       "the new ones serve",
       {{loading({1, 2}), milliseconds(100)}, {idle({1, 3, 4})}},
       "",
       milliseconds(100),
       milliseconds(5000)},
      {"new workers not yet running are waited for",
       {{idle({1, 2}, {3, 4}), milliseconds(500)}, {idle({3, 4})}},
       "",
       milliseconds(500)},
      {"a master that restarted serves what it read",
       {{MasterView{200, true, {1, 2}, {1, 2}}}},
       "",
       milliseconds(0)},
      {"an idle master that kept its workers refused the tree",
       {{loading({1, 2}), milliseconds(100)}, {idle({1, 2})}},
       "kept its workers",
       milliseconds(100)},
      {"a master still loading at the limit is reported",
       {{loading({1, 2})}},
       "did not serve the new configuration within 30 seconds",
       milliseconds(30000)},
      {"a master that stopped is reported", {{std::nullopt}}, "nginx stopped", milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMaster master;
    master.script = {{idle({1, 2})}};
    master.after_reload = c.after;
    const std::string pid_file = std::string("/run/served-") + c.name;
    auto r = reload_until_served(master, master, reload_of(pid_file), kBounds);
    EXPECT_EQ(master.reloads, 1);
    EXPECT_GE(master.waited(), c.waited_at_least);
    EXPECT_LE(master.waited(), c.waited_at_most);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<SafeWriteError::Reload>()) << r.error().message();
    EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
  }
}

// A child the previous reload forked and that took its title only after
// this reload began serves the previous tree: it is no sign of this one.
TEST(ReloadUntilServed, AChildForkedBeforeTheReloadIsOfThePreviousGeneration) {
  ScriptedMaster master;
  master.script = {{idle({3}, {4})}};
  master.after_reload = {{loading({3, 4}), milliseconds(3000)}, {idle({5, 6})}};
  EXPECT_TRUE(reload_until_served(master, master, reload_of("/run/earlier.pid"), kBounds));
  EXPECT_GE(master.waited(), milliseconds(3000));
}

TEST(ReloadUntilServed, ReadsOnlyTheTitlesThatCanStillChange) {
  ScriptedMaster master;
  master.script = {{idle({1, 2})}};
  // The old workers shut down while the new ones start, slowly.
  master.after_reload = {{loading({1, 2}), milliseconds(100)},
                         {MasterView{100, true, {1, 2, 3, 4}, {}}, milliseconds(2000)},
                         {MasterView{100, true, {1, 2, 3, 4}, {3, 4}}}};
  EXPECT_TRUE(reload_until_served(master, master, reload_of("/run/titles.pid"), kBounds));
  EXPECT_GE(master.waited(), milliseconds(2100));
  // An old worker seen to have stopped accepting is not read again.
  EXPECT_EQ((master.title_reads[{1, false}]), 1);
  EXPECT_EQ((master.title_reads[{2, false}]), 1);
  // The looks thin out as the reload goes on.
  EXPECT_LT(master.looks, 2100 / 10);
}

TEST(ReloadUntilServed, WithoutAMasterTheCommandDecides) {
  ScriptedMaster master;
  master.script = {{std::nullopt}};
  EXPECT_TRUE(reload_until_served(master, master, reload_of("/run/none.pid"), kBounds));
  master.exit_status = 1;
  auto r = reload_until_served(master, master, reload_of("/run/none.pid"), kBounds);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not active"), std::string::npos) << r.error().message();
}

TEST(SettleMaster, WaitsBrieflyForALoadSomebodyElseStarted) {
  ScriptedMaster master;
  master.script = {{loading({1}), milliseconds(500)}, {idle({2})}};
  EXPECT_TRUE(settle_master(master, master, reload_of("/run/busy.pid"), kBounds));
  EXPECT_GE(master.waited(), milliseconds(500));
  EXPECT_EQ(master.reloads, 0);

  ScriptedMaster stays;
  stays.script = {{loading({1})}};
  auto r = settle_master(stays, stays, reload_of("/run/busy-long.pid"), kBounds);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("still loading an earlier configuration"), std::string::npos)
      << r.error().message();
  EXPECT_LE(stays.waited(), kBounds.settle + milliseconds(100));
  // Given up on once, it is not waited for again, and reloaded once idle.
  const milliseconds waited = stays.waited();
  ASSERT_FALSE(settle_master(stays, stays, reload_of("/run/busy-long.pid"), kBounds));
  EXPECT_EQ(stays.waited(), waited);
  stays.script = {{idle({1})}};
  stays.after_reload = {{idle({2})}};
  EXPECT_TRUE(settle_master(stays, stays, reload_of("/run/busy-long.pid"), kBounds));
  EXPECT_EQ(stays.reloads, 1);
}

// A reload that outlasted its limit: every later change is refused at once
// while the master loads, and once it is idle the reload it owes is run and
// waited for before the change goes on.
TEST(SettleMaster, AStuckLoadRefusesLaterChangesThenIsReloadedOntoTheDisk) {
  const std::string pid_file = "/run/stuck.pid";
  ScriptedMaster master;
  master.script = {{idle({1, 2})}};
  master.after_reload = {{loading({1, 2})}};
  ASSERT_FALSE(reload_until_served(master, master, reload_of(pid_file), kBounds));

  const milliseconds before = master.waited();
  auto refused = settle_master(master, master, reload_of(pid_file), kBounds);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("still loading"), std::string::npos);
  EXPECT_EQ(master.waited(), before) << "a known stuck master is not waited for";
  EXPECT_EQ(master.reloads, 1);

  // The load ended with the change the agent undid: nginx is told again.
  master.script = {{idle({3, 4})}};
  master.after_reload = {{loading({3, 4}), milliseconds(100)}, {idle({5, 6})}};
  EXPECT_TRUE(settle_master(master, master, reload_of(pid_file), kBounds));
  EXPECT_EQ(master.reloads, 2);

  // Nothing is owed any more.
  EXPECT_TRUE(settle_master(master, master, reload_of(pid_file), kBounds));
  EXPECT_EQ(master.reloads, 2);
}

TEST(SettleMaster, ARestartedMasterOwesNothing) {
  const std::string pid_file = "/run/restarted.pid";
  ScriptedMaster master;
  master.script = {{idle({1})}};
  master.after_reload = {{loading({1})}};
  ASSERT_FALSE(reload_until_served(master, master, reload_of(pid_file), kBounds));
  master.script = {{MasterView{300, true, {7}, {7}}}};
  EXPECT_TRUE(settle_master(master, master, reload_of(pid_file), kBounds));
  EXPECT_EQ(master.reloads, 1);
}

TEST(SettleMaster, AReloadWithoutAPidFileIsNeverWatched) {
  ScriptedMaster master;
  master.script = {{loading({1})}};
  EXPECT_TRUE(settle_master(master, master, {"/bin/true", {}}, kBounds));
  EXPECT_EQ(master.looks, 0);
}

}  // namespace
}  // namespace qorin::ops::sites

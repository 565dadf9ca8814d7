// A write killed at any step leaves every target with its complete old or
// complete new bytes, never a mix or a truncation. A forked child does the
// write and SIGKILLs itself at the chosen step; the parent then reads what
// is on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <optional>

#include "fixture.hpp"
#include "ops/safe_write/noted_write.hpp"
#include "ops/safe_write/step_hook.hpp"

namespace qorin::ops::safe_write {
namespace {

using testing::Step;
using test::FakeHost;
using test::TempTree;

// Read by the hook in the child; set before fork.
Step g_kill_step = Step::Staged;
int g_kill_on = 1;  // which occurrence of the step
int g_seen = 0;

void kill_at_step(Step step, const std::string&) {
  if (step == g_kill_step && ++g_seen == g_kill_on) ::raise(SIGKILL);
}

enum class Operation { Write, WriteSet, Remove };

struct Case {
  const char* name;
  Operation operation;
  bool validation_fails;
  Step step;
  int occurrence;
  // Per target: true when it must hold the new state, false for the old one.
  std::vector<bool> expect_new;
};

// Each target's contents, made once: every case writes and compares them
// several times over, and making megabytes afresh each time was most of
// this test's own work.
constexpr size_t kMostTargets = 3;

std::array<std::string, kMostTargets> contents_of_targets(size_t size, char first, const char* tail) {
  std::array<std::string, kMostTargets> made;
  for (size_t t = 0; t < made.size(); ++t) made[t] = std::string(size, static_cast<char>(first + t)) + tail;
  return made;
}

const std::string& old_bytes(size_t i) {
  static const auto all = contents_of_targets(2 << 20, 'a', "old\n");
  return all.at(i);
}

const std::string& new_bytes(size_t i) {
  static const auto all = contents_of_targets(3 << 20, 'A', "new\n");
  return all.at(i);
}

// Runs the operation in a child that kills itself at the case's step and
// reports whether it was killed.
bool run_killed(const Case& c, const std::vector<std::string>& targets) {
  pid_t pid = ::fork();
  if (pid == 0) {
    g_kill_step = c.step;
    g_kill_on = c.occurrence;
    testing::set_step_hook(kill_at_step);
    FakeHost host;
    if (c.validation_fails)
      host.on_validate = [] {
        return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(1, "refused"));
      };
    switch (c.operation) {
      case Operation::Write:
        (void)write_config(host, targets[0], new_bytes(0), host.validate, host.reload);
        break;
      case Operation::WriteSet: {
        std::vector<ConfigFile> files;
        for (size_t i = 0; i < targets.size(); ++i) files.push_back({targets[i], new_bytes(i), 0644});
        (void)write_config_set(host, files, host.validate, host.reload);
        break;
      }
      case Operation::Remove:
        (void)remove_config(host, targets[0], host.validate, host.reload);
        break;
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(CrashSafety, KilledAtEveryStepLeavesCompleteOldOrNewBytes) {
  const std::vector<Case> cases{
      {"write, before rename", Operation::Write, false, Step::Staged, 1, {false}},
      {"write, after rename", Operation::Write, false, Step::Swapped, 1, {true}},
      {"write, after the directory flush", Operation::Write, false, Step::SwapSynced, 1, {true}},
      {"write, during restore", Operation::Write, true, Step::RestoreStaged, 1, {true}},
      {"set, while staging its second member", Operation::WriteSet, false, Step::Staged, 2,
       {false, false, false}},
      {"set, between its first and second rename", Operation::WriteSet, false, Step::Swapped, 1,
       {true, false, false}},
      {"set, after the second rename", Operation::WriteSet, false, Step::Swapped, 2,
       {true, true, false}},
      {"set, after the first directory flush", Operation::WriteSet, false, Step::SwapSynced, 1,
       {true, false, false}},
      {"set, after the last directory flush", Operation::WriteSet, false, Step::SwapSynced, 3,
       {true, true, true}},
      {"set, during the second restore", Operation::WriteSet, true, Step::RestoreStaged, 2,
       {false, true, true}},
      {"remove, after removal", Operation::Remove, false, Step::Swapped, 1, {true}},
      {"remove, after the directory flush", Operation::Remove, false, Step::SwapSynced, 1, {true}},
      {"remove, during restore", Operation::Remove, true, Step::RestoreStaged, 1, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::vector<std::string> targets;
    for (size_t i = 0; i < c.expect_new.size(); ++i) {
      targets.push_back(tree / ("target" + std::to_string(i) + ".conf"));
      test::put(targets.back(), old_bytes(i), 0644);
    }
    ASSERT_TRUE(run_killed(c, targets)) << "the child was not stopped at its step";
    for (size_t i = 0; i < targets.size(); ++i) {
      SCOPED_TRACE(targets[i]);
      const bool removed = c.operation == Operation::Remove && c.expect_new[i];
      if (removed) {
        EXPECT_FALSE(test::exists(targets[i]));
        continue;
      }
      const std::string now = test::slurp(targets[i]);
      EXPECT_EQ(now.size(), (c.expect_new[i] ? new_bytes(i) : old_bytes(i)).size());
      EXPECT_TRUE(now == (c.expect_new[i] ? new_bytes(i) : old_bytes(i)));
    }
  }
}

// The noted write and removal, killed at each step (while the validator or
// the reload runs too) and then recovered as start-up does: the target is
// back to its old state unless the change was marked done, and nothing is
// left beside it. A refused change cut before its note went is undone too.
TEST(CrashSafety, NotedChangesKilledAnywhereAreUndoneOrDoneAfterRecovery) {
  enum class Noted { Write, WriteNew, Remove, RefusedWrite };
  struct Killed {
    const char* name;
    Noted operation;
    std::optional<Step> step;        // nothing: killed by the command below
    const char* command = nullptr;   // "validate" or "reload": killed while it runs
    bool done = false;               // the change stays after recovery
  };
  const std::vector<Killed> cases{
      {"write, staged", Noted::Write, Step::Staged},
      {"write, noted", Noted::Write, Step::Noted},
      {"write, renamed", Noted::Write, Step::Swapped},
      {"write, flushed", Noted::Write, Step::SwapSynced},
      {"write, while validating", Noted::Write, std::nullopt, "validate"},
      {"write, while reloading", Noted::Write, std::nullopt, "reload"},
      {"write, accepted", Noted::Write, Step::Accepted},
      {"write, done", Noted::Write, Step::Committed, nullptr, true},
      {"new file, noted", Noted::WriteNew, Step::Noted},
      {"new file, renamed", Noted::WriteNew, Step::Swapped},
      {"new file, while validating", Noted::WriteNew, std::nullopt, "validate"},
      {"new file, done", Noted::WriteNew, Step::Committed, nullptr, true},
      {"removal, noted", Noted::Remove, Step::Noted},
      {"removal, removed", Noted::Remove, Step::Swapped},
      {"removal, while reloading", Noted::Remove, std::nullopt, "reload"},
      {"removal, accepted", Noted::Remove, Step::Accepted},
      {"removal, done", Noted::Remove, Step::Committed, nullptr, true},
      {"refused write, while validating", Noted::RefusedWrite, std::nullopt, "validate"},
      {"refused write, restored", Noted::RefusedWrite, Step::Restored},
  };
  for (const Killed& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string target = tree / "site.conf";
    if (c.operation != Noted::WriteNew) test::put(target, old_bytes(0), 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (c.step) {
        g_kill_step = *c.step;
        g_kill_on = 1;
        testing::set_step_hook(kill_at_step);
      }
      FakeHost host;
      auto cut = [&c](const char* which, int status) {
        return [&c, which, status]() -> core::Result<CommandOutcome, SafeWriteError> {
          if (c.command != nullptr && std::string(c.command) == which) ::raise(SIGKILL);
          return FakeHost::exited(status, status == 0 ? "" : "refused");
        };
      };
      host.on_validate = cut("validate", c.operation == Noted::RefusedWrite ? 1 : 0);
      host.on_reload = cut("reload", 0);
      if (c.operation == Noted::Remove) {
        (void)remove_config_noted(host, target, host.validate, host.reload);
      } else {
        (void)write_config_noted(host, target, new_bytes(0), host.validate, host.reload);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never killed";

    (void)recover_noted_writes(tree.root());
    EXPECT_EQ(tree.entries().size(), test::exists(target) ? 1u : 0u);
    const bool was_there = c.operation != Noted::WriteNew;
    const bool there = c.done ? c.operation != Noted::Remove : was_there;
    ASSERT_EQ(test::exists(target), there);
    if (there) {
      const std::string& expected = c.done ? new_bytes(0) : old_bytes(0);
      EXPECT_TRUE(test::slurp(target) == expected);
      EXPECT_EQ(test::mode_of(target), c.done ? 0600u : 0644u);
    }
  }
}

// The noted set write, killed at each step and recovered as start-up does:
// until the server accepted it every member is back to its old bytes; once
// accepted, the members whose notes went are new and the rest old, each
// one whole, with nothing left beside them.
TEST(CrashSafety, NotedSetKilledAnywhereIsWholeOldUntilAcceptedAfterRecovery) {
  struct Killed {
    const char* name;
    std::optional<Step> step;
    int occurrence = 1;
    const char* command = nullptr;  // "validate" or "reload": killed while it runs
    std::size_t done = 0;           // members new after recovery
  };
  const std::vector<Killed> cases{
      {"second member noted", Step::Noted, 2},
      {"first member renamed", Step::Swapped, 1},
      {"last member renamed", Step::Swapped, 3},
      {"flushed", Step::SwapSynced, 3},
      {"while validating", std::nullopt, 1, "validate"},
      {"while reloading", std::nullopt, 1, "reload"},
      {"accepted", Step::Accepted, 3},
      {"first note gone", Step::Committed, 1, nullptr, 1},
      {"every note gone", Step::Committed, 3, nullptr, 3},
  };
  for (const Killed& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < 3; ++i) {
      targets.push_back(tree / ("site" + std::to_string(i) + ".conf"));
      test::put(targets.back(), old_bytes(i), 0644);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (c.step) {
        g_kill_step = *c.step;
        g_kill_on = c.occurrence;
        testing::set_step_hook(kill_at_step);
      }
      FakeHost host;
      auto cut = [&c](const char* which) {
        return [&c, which]() -> core::Result<CommandOutcome, SafeWriteError> {
          if (c.command != nullptr && std::string(c.command) == which) ::raise(SIGKILL);
          return FakeHost::exited(0, "");
        };
      };
      host.on_validate = cut("validate");
      host.on_reload = cut("reload");
      std::vector<ConfigFile> files;
      for (std::size_t i = 0; i < targets.size(); ++i) files.push_back({targets[i], new_bytes(i), 0600});
      (void)write_config_set_noted(host, files, host.validate, host.reload);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never killed";

    (void)recover_noted_writes(tree.root());
    EXPECT_EQ(tree.entries().size(), targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      SCOPED_TRACE(targets[i]);
      const bool done = i < c.done;
      EXPECT_TRUE(test::slurp(targets[i]) == (done ? new_bytes(i) : old_bytes(i)));
      EXPECT_EQ(test::mode_of(targets[i]), done ? 0600u : 0644u);
    }
  }
}

TEST(CrashSafety, StepHookIsInertWithoutATest) {
  // Without a hook the same failing write completes its restore.
  TempTree tree;
  const std::string target = tree / "t.conf";
  test::put(target, "old", 0644);
  FakeHost host;
  host.on_validate = [] {
    return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(1, "refused"));
  };
  ASSERT_FALSE(write_config(host, target, "new", host.validate, host.reload));
  EXPECT_EQ(test::slurp(target), "old");
}

}  // namespace
}  // namespace qorin::ops::safe_write

// The shared ConfigHost contract over real programs.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ops/safe_write/config_host.hpp"

namespace qorin::ops::safe_write {
namespace {

// Drives run_config_command with small shell programs, then a whole write_config through a host
// built on it. A program that ends by itself gives an outcome, even with a non-zero status; one
// that cannot start or outlives its limit gives an error instead. The last test shows what that
// error means for a write: the old bytes return and the next write can proceed.
TEST(RunConfigCommand, ReturnsTheOutcomeWhateverTheStatus) {
  auto r = run_config_command("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->stdout, "out\n");
  EXPECT_EQ(r->stderr, "err\n");
}

TEST(RunConfigCommand, ProgramThatCannotStartIsASpawnError) {
  auto r = run_config_command("/nonexistent/validator", {"-t"});
  ASSERT_FALSE(r);
  const auto* spawn = r.error().get_if<SafeWriteError::Spawn>();
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->program, "/nonexistent/validator");
  // The system's own reason is taken from the error, so the test does not depend on its wording.
  EXPECT_EQ(r.error().message(), "could not run /nonexistent/validator: " + spawn->error);
  EXPECT_FALSE(spawn->error.empty());
}

using std::chrono_literals::operator""s;

TEST(RunConfigCommand, ProgramStillRunningAtTheLimitIsASpawnErrorThatSaysSo) {
  // Because another command follows sleep, the shell cannot simply become it: it waits with sleep
  // as its child when the limit strikes.
  auto r = run_config_command("/bin/sh", {"-c", "sleep 1000; exit 0"}, 1s);
  ASSERT_FALSE(r) << "exit " << r->exit_status;
  EXPECT_EQ(r.error().message(), "could not run /bin/sh: timed out after 1 second");
}

// The real host contract, with a limit short enough for a test.
class ShortLimitHost : public ConfigHost {
 public:
  core::Result<CommandOutcome, SafeWriteError> run(const std::string& program,
                                                   const std::vector<std::string>& args) override {
    // Replaces the default limit for validator and reload alike, since both go through run.
    return run_config_command(program, args, 1s);
  }
};

TEST(RunConfigCommand, HungValidatorRollsTheWriteBackAndFreesTheLock) {
  test::TempTree tree;
  const std::string target = tree / "site.conf";
  test::put(target, "old\n", 0644);
  ShortLimitHost host;
  const Command hangs{"/bin/sh", {"-c", "sleep 1000; exit 0"}};
  const Command passes{"/bin/true", {}};

  auto r = write_config(host, target, "new\n", hangs, passes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not run /bin/sh: timed out after 1 second");
  EXPECT_EQ(test::slurp(target), "old\n");
  // The rollback must also leave no temporary file beside the target.
  EXPECT_FALSE(tree.has_temp_files());

  // CONFIG_WRITES is free again: the next change goes through.
  ASSERT_TRUE(write_config(host, target, "next\n", passes, passes));
  EXPECT_EQ(test::slurp(target), "next\n");
}

}  // namespace
}  // namespace qorin::ops::safe_write

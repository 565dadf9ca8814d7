// The shared ConfigHost contract over real programs.
#include <gtest/gtest.h>

#include "ops/safe_write/config_host.hpp"

namespace qorin::ops::safe_write {
namespace {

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
  EXPECT_EQ(r.error().message(), "could not run /nonexistent/validator: " + spawn->error);
  EXPECT_FALSE(spawn->error.empty());
}

}  // namespace
}  // namespace qorin::ops::safe_write

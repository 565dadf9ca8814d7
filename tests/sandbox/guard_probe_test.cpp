// A guarded test that leaves a trace when it runs. The sandbox's own tests
// start it outside the sandbox and check that it refused before any test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/sandbox_guard.hpp"

TEST(GuardProbe, Runs) {
  if (const char* trace = std::getenv("QORIN_GUARD_PROBE_TRACE")) std::ofstream(trace) << "ran\n";
  EXPECT_TRUE(qorin::test::in_sandbox());
}

// The main of every test declared with SANDBOX: the sandbox check runs after
// the command line is read and before any test. Listing the tests changes
// nothing and stays allowed everywhere.
#include <gtest/gtest.h>

#include "support/sandbox_guard.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) qorin::test::require_sandbox();
  return RUN_ALL_TESTS();
}

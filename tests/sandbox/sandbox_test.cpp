// The test sandbox seen from outside: a guarded test binary refuses to run
// anywhere but inside it. Runs as root, not sandboxed: the only changes it
// makes are inside the sandboxes it starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "templates/support/golden.hpp"

namespace qorin::test {
namespace {

namespace fs = std::filesystem;

const std::string kSandbox = std::string(QORIN_SOURCE_DIR) + "/tests/sandbox/run-in-sandbox.sh";
const std::string kProbe = QORIN_GUARD_PROBE;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "starting a sandbox needs root"

// The guarded probe must refuse before any test wherever the sandbox's
// marker does not name its own namespaces.
TEST(Guard, GuardedTestRefusesOutsideTheSandbox) {
  REQUIRE_ROOT();
  TempDir dir;
  const std::string trace = dir / "trace";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"started directly", {"env", "QORIN_GUARD_PROBE_TRACE=" + trace, kProbe}},
      {"with the sandbox's old environment variable",
       {"env", "QORIN_SANDBOX_INNER=1", "QORIN_GUARD_PROBE_TRACE=" + trace, kProbe}},
      {"in a network namespace of its own inside the sandbox", {kSandbox, "unshare", "--net", kProbe}},
      {"in a mount namespace of its own inside the sandbox", {kSandbox, "unshare", "--mount", kProbe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_tool(c.argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("refusing to run: this test changes the host and runs only inside "
                              "the test sandbox"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[ RUN"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(trace));
  }
}

TEST(Guard, GuardedTestListsAnywhereAndRunsInTheSandbox) {
  REQUIRE_ROOT();
  auto listed = run_tool({kProbe, "--gtest_list_tests"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "GuardProbe.\n  Runs\n");

  auto run = run_tool({kSandbox, kProbe});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qorin::test

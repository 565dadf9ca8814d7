// The start-up warning about fs.protected_hardlinks, read from a stand-in of
// the kernel's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <string>

#include "agent/server/host_checks.hpp"
#include "core/log.hpp"

namespace qorin::agent::server {
namespace {

// The fixture owns one path that mkstemp has just created, so parallel runs never share it. A test
// may rewrite or delete that file freely: TearDown ignores the result of its remove, which fails
// harmlessly after a case that has already deleted it.
class HardlinkProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qorin-protected-hardlinks-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(HardlinkProtectionTest, OnlyAZeroWarnsThatTheHostIsUnsafe) {
  // The expected text starts at the blank before the level and is searched for, not compared
  // whole, so whatever the logger writes in front of it does not matter. The path and a newline
  // are appended later, so the path must end the line.
  const std::string unsafe =
      " WARN qorin_agent::server: this host is unsafe for hosting: fs.protected_hardlinks is 0, "
      "so the kernel lets an account link files it cannot read into its home, and root's backups "
      "of that home archive their content; set fs.protected_hardlinks = 1 path=";
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: no such file
    HardlinkProtection expected;
  } cases[] = {
      {"protected", "1\n", HardlinkProtection::On},
      {"unprotected", "0\n", HardlinkProtection::Off},
      {"unprotected without a newline", "0", HardlinkProtection::Off},
      {"a number other than 1", "2\n", HardlinkProtection::On},
      {"empty", "", HardlinkProtection::Unknown},
      {"not a number", "zero\n", HardlinkProtection::Unknown},
      {"missing", std::nullopt, HardlinkProtection::Unknown},
  };
  log::configure({{"", log::Level::Info}}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      // The stream is a temporary, destroyed at the end of this statement, so the content is
      // written and closed before the check reads it.
      std::ofstream(path_, std::ios::trunc) << *c.content;
    } else {
      std::remove(path_.c_str());
    }
    ::testing::internal::CaptureStdout();
    const HardlinkProtection read = warn_about_hardlink_protection(path_);
    // Flushing before the capture ends keeps a late line from being counted to the next case.
    log::flush();
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, c.expected);
    const bool warned = logged.find(unsafe + path_ + "\n") != std::string::npos;
    EXPECT_EQ(warned, c.expected == HardlinkProtection::Off) << logged;
    // A protected host must log nothing at all, while an unknown state only has to avoid the
    // unsafe warning.
    if (c.expected == HardlinkProtection::On) {
      EXPECT_EQ(logged, "");
    }
  }
}

}  // namespace
}  // namespace qorin::agent::server

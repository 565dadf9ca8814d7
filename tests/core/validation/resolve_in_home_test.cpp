// Runs in the sandbox: /home is a private tmpfs, so the account homes below
// are made for the test alone.
#include "core/validation/fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qorin::core::validation {
namespace {

namespace fs = std::filesystem;

class ResolveInHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QORIN_SANDBOX_INNER") == nullptr) {
      GTEST_SKIP() << "writes under /home: runs only inside the test sandbox";
    }
    fs::create_directories("/home/shop/public_html/sub");
    fs::create_directories("/home/other/secret");
    fs::create_directories("/home/shopx");
    fs::create_directories("/tmp/qorin-elsewhere");
    fs::create_directory_symlink("/etc", "/home/shop/to_etc");
    fs::create_directory_symlink("public_html", "/home/shop/alias");
    fs::create_directory_symlink("/home/shop/public_html/sub", "/home/shop/abs_inside");
    fs::create_directory_symlink("/home/shopx", "/home/shop/to_shopx");
    fs::create_directory_symlink("/home/shop/loop", "/home/shop/loop");
    // Directory names that the account may make and that must never reach
    // an unquoted configuration line.
    for (const char* name : {"semi;colon", "brace{", "brace}", "hash#", "dq\"", "sq'",
                             "dollar$", "back\\slash", "sp ace", "tab\tbed", "new\nline",
                             "nbsp\xc2\xa0", "bad\xff", "c1\xc2\x85"}) {
      fs::create_directories(fs::path("/home/shop/public_html") / name);
    }
    fs::create_directories("/home/shop/public_html/ok-name_1.2~x");
    fs::create_directories("/home/shop/public_html/\xc3\xa9t\xc3\xa9");
    fs::create_directory_symlink("public_html/sp ace", "/home/shop/clean_link");
  }
  void TearDown() override {
    if (std::getenv("QORIN_SANDBOX_INNER") == nullptr) return;
    std::error_code ec;
    for (const char* dir : {"/home/shop", "/home/other", "/home/shopx", "/tmp/qorin-elsewhere"}) {
      fs::remove_all(dir, ec);
    }
  }
  static AccountName shop() { return AccountName::parse("shop").value(); }
};

TEST_F(ResolveInHome, ResolvesByTable) {
  struct Case {
    std::string text;
    std::string outcome;  // the canonical path when accepted, else the message
  };
  const std::vector<Case> cases = {
      {"public_html", "/home/shop/public_html"},
      {"public_html/", "/home/shop/public_html"},
      {"./public_html/./sub/..", "/home/shop/public_html"},
      {"", "/home/shop"},
      {".", "/home/shop"},
      {"alias/sub", "/home/shop/public_html/sub"},
      {"abs_inside", "/home/shop/public_html/sub"},
      {"/home/shop/public_html", "/home/shop/public_html"},
      {"public_html/ok-name_1.2~x", "/home/shop/public_html/ok-name_1.2~x"},
      {"public_html/\xc3\xa9t\xc3\xa9", "/home/shop/public_html/\xc3\xa9t\xc3\xa9"},
      {"missing", "path not found"},
      {"public_html/missing/..", "path not found"},
      {"loop", "path not found"},
      {std::string("public_html\0/x", 14), "path not found"},
      {"../other", "path escapes account home"},
      {"../other/secret", "path escapes account home"},
      {"..", "path escapes account home"},
      {"to_etc", "path escapes account home"},
      {"to_shopx", "path escapes account home"},
      {"../shopx", "path escapes account home"},
      {"/etc", "path escapes account home"},
      {"/tmp/qorin-elsewhere", "path escapes account home"},
      {"/", "path escapes account home"},
      {"public_html/semi;colon", "path escapes account home"},
      {"public_html/brace{", "path escapes account home"},
      {"public_html/brace}", "path escapes account home"},
      {"public_html/hash#", "path escapes account home"},
      {"public_html/dq\"", "path escapes account home"},
      {"public_html/sq'", "path escapes account home"},
      {"public_html/dollar$", "path escapes account home"},
      {"public_html/back\\slash", "path escapes account home"},
      {"public_html/sp ace", "path escapes account home"},
      {"public_html/tab\tbed", "path escapes account home"},
      {"public_html/new\nline", "path escapes account home"},
      {"public_html/nbsp\xc2\xa0", "path escapes account home"},
      {"public_html/bad\xff", "path escapes account home"},
      {"public_html/c1\xc2\x85", "path escapes account home"},
      // The check is on where the path leads, not on how it was written.
      {"clean_link", "path escapes account home"},
  };
  for (const auto& c : cases) {
    auto r = resolve_in_home(shop(), c.text);
    EXPECT_EQ(r ? r->string() : r.error().message(), c.outcome) << c.text;
  }
}

TEST_F(ResolveInHome, MissingHomeIsNotFound) {
  auto r = resolve_in_home(AccountName::parse("nobodyhere").value(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PathError::Kind::NotFound);
}

TEST_F(ResolveInHome, HomeThatIsALinkIsFollowed) {
  fs::create_directories("/tmp/qorin-elsewhere/realhome/www");
  fs::create_directory_symlink("/tmp/qorin-elsewhere/realhome", "/home/linked");
  auto r = resolve_in_home(AccountName::parse("linked").value(), "www");
  fs::remove("/home/linked");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->string(), "/tmp/qorin-elsewhere/realhome/www");
}

}  // namespace
}  // namespace qorin::core::validation

#include "core/validation/backup.hpp"

namespace qorin::core::validation {
namespace {

TEST(LocalBackupRootInSandbox, DoubledAndTrailingSlashesResolveToTheDefault) {
  if (std::getenv("QORIN_SANDBOX_INNER") == nullptr) GTEST_SKIP() << "needs the sandbox";
  std::filesystem::create_directories("/var/backups/qorin");
  auto r = LocalBackupRoot::resolve("/var/backups//qorin/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), "/var/backups/qorin");
  EXPECT_EQ(r->as_str(), "/var/backups/qorin");
}

}  // namespace
}  // namespace qorin::core::validation

// The member scan that refuses an archive holding anything outside the
// backup layout, and how a refused name is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.hpp"
#include "ops/backup/archive/scan_members.hpp"

namespace qorin::ops::backup {
namespace {

TEST(ScanMembers, LayoutTable) {
  struct Case {
    std::string member;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"home", true},
      {"home/", true},
      {"home//", true},
      {"home/.bashrc", true},
      {"home/.hidden/dir/", true},
      {"home/./a", true},
      {"home//a", true},
      {"home/a..b", true},
      {"home/...", true},
      {"databases", true},
      {"databases/", true},
      {"databases/alice_shop.sql", true},
      {"manifest.json", true},
      {"manifest.json/", true},
      {"home/../etc/passwd", false},
      {"home/a/..", false},
      {"home/a/../", false},
      {"databases/../../x", false},
      {"/home/a", false},
      {"/etc/passwd", false},
      {"./home/a", false},
      {"./", false},
      {"homework", false},
      {"homework/a", false},
      {"databases.sql", false},
      {"databasesx/a", false},
      {"manifest.json.bak", false},
      {"..", false},
      {"", false},
      {"etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inside_layout(c.member), c.inside) << c.member;
}

TEST(ScanMembers, RefusedNamesAreEscapedAndCut) {
  struct Case {
    std::string member;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/etc/passwd", "/etc/passwd"},
      {"home/../a\nb", "home/../a\\nb"},
      {"x\ty\rz", "x\\ty\\rz"},
      {"q'uo\"te\\", "q\\'uo\\\"te\\\\"},
      {std::string("nul\0here", 8), "nul\\u{0}here"},
      {"\x7f del", "\\u{7f} del"},
      {"caf\xC3\xA9", "caf\\u{e9}"},
      {"\xF0\x9F\x98\x80", "\\u{1f600}"},
      // What the archiver's listing cannot decode arrives as U+FFFD.
      {"bad\xEF\xBF\xBD", "bad\\u{fffd}"},
      {std::string(100, 'a'), std::string(96, 'a')},
      {std::string(95, 'a') + "\n", std::string(95, 'a') + "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_member_name(c.member), c.shown);
}

TEST(ScanMembers, FirstMemberOutsideEndsTheScan) {
  testing::FakeBackupHost host;
  host.on_list = [](const std::filesystem::path&) -> BackupResult<std::vector<std::string>> {
    return std::vector<std::string>{"home/", "home/ok", "home/../x\n", "/abs"};
  };
  auto refused = scan_members(host, "/a.tar.gz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BackupError::member_outside_layout("home/../x\\n"));

  host.on_list = [](const std::filesystem::path&) -> BackupResult<std::vector<std::string>> {
    return std::vector<std::string>{"home/", "databases/", "manifest.json"};
  };
  auto accepted = scan_members(host, "/a.tar.gz");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 3u);

  host.on_list = [](const std::filesystem::path&) -> BackupResult<std::vector<std::string>> {
    return core::Err{BackupError::archiver_failed(2)};
  };
  auto failed = scan_members(host, "/a.tar.gz");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), BackupError::archiver_failed(2));
}

}  // namespace
}  // namespace qorin::ops::backup

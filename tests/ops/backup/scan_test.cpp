// The member scan that refuses an archive holding anything outside the
// backup layout, and how a refused name is shown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_host.hpp"
#include "ops/backup/archive/restorable_paths.hpp"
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


// The archiver lists a name with its non-printable bytes escaped; each
// escape is one byte of the path the restore has to open.
TEST(RestorablePaths, ListedNamesCountTheBytesTheyStandFor) {
  const struct {
    std::string listed;
    std::size_t bytes;
  } cases[] = {
      {"", 0},
      {"plain/name", 10},
      {"new\\\\line", 8},          // a backslash of the name
      {"new\\nline", 8},           // a line feed
      {"tab\\there", 8},
      {"\\303\\251t\\303\\251", 5},  // "été" in UTF-8, escaped in the C locale
      {"odd\\q", 5},               // not an escape: taken as it stands
      {"trailing\\", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_name_bytes(c.listed), c.bytes) << c.listed;
}

TEST(RestorablePaths, APathOverTheLimitBelowTheHomeIsNamedAndAnythingShorterPasses) {
  const std::string at_limit(kLongestRestorablePath, 'a');
  const std::string over(kLongestRestorablePath + 1, 'b');
  // Escapes make the listing longer than the path: still within the limit.
  std::string escaped;
  for (std::size_t i = 0; i < kLongestRestorablePath / 2; ++i) escaped += "\\n\\t";
  const struct {
    const char* what;
    std::vector<std::string> members;
    std::optional<BackupError> refused;
  } cases[] = {
      {"at the limit", {"home/", "home/" + at_limit, "databases/", "manifest.json"}, std::nullopt},
      {"a directory at the limit", {"home/", "home/" + at_limit + "/"}, std::nullopt},
      {"escaped names within the limit", {"home/", "home/" + escaped.substr(0, escaped.size() - 4) + "x"},
       std::nullopt},
      {"one byte over", {"home/", "home/a", "home/" + over, "home/" + over + "x"},
       BackupError::path_too_long(over, kLongestRestorablePath + 1)},
      {"a long name outside the home is not the restore's to open", {"databases/" + over}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeBackupHost host;
    host.on_list = [&](const std::filesystem::path&) -> BackupResult<std::vector<std::string>> { return c.members; };
    auto r = require_restorable_paths(host, "/a.tar.gz");
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refused);
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace qorin::ops::backup

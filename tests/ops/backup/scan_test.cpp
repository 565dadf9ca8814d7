// The member scan that refuses an archive holding anything outside the
// backup layout, how a refused name is shown, and the check of the paths a
// restore has to open. Both take names in whatever pieces a pipe cuts them
// into.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_host.hpp"
#include "ops/backup/archive/restorable_paths.hpp"
#include "ops/backup/archive/scan_members.hpp"

namespace qorin::ops::backup {
namespace {

// Hands `name` to `to` in pieces of `size` bytes.
BackupResult<void> take_in_pieces(MemberNames& to, std::string_view name, std::size_t size) {
  for (std::size_t at = 0; at < name.size(); at += size) to.piece(name.substr(at, size));
  return to.name_end();
}

// The piece sizes every check is fed with: one byte at a time up to whole.
constexpr std::size_t kPieceSizes[] = {1, 2, 3, 4, 5, 7, 64, 65536, SIZE_MAX};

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
  for (const auto& c : cases) {
    EXPECT_EQ(inside_layout(c.member), c.inside) << c.member;
    for (const std::size_t size : kPieceSizes) {
      LayoutScan scan;
      EXPECT_EQ(static_cast<bool>(take_in_pieces(scan, c.member, size)), c.inside) << c.member << " by " << size;
    }
  }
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

// A name of any length costs the scan what it shows of it: a refused name of
// a few megabytes is shown by its first characters, and one that climbs out
// only at its very end is refused all the same.
TEST(ScanMembers, AVeryLongNameIsJudgedWholeAndShownCut) {
  const std::string deep = "home/" + std::string(4u << 20, 'a');
  const struct {
    std::string member;
    std::optional<std::string> shown;
  } cases[] = {
      {deep, std::nullopt},
      {deep + "/../../x", std::string("home/") + std::string(91, 'a')},
      {std::string(4u << 20, 'x'), std::string(96, 'x')},
  };
  for (const auto& c : cases) {
    for (const std::size_t size : kPieceSizes) {
      if (size < 64) continue;  // megabytes a byte at a time prove nothing more
      LayoutScan scan;
      auto r = take_in_pieces(scan, c.member, size);
      if (!c.shown) {
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), BackupError::member_outside_layout(*c.shown));
      }
    }
  }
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
  ASSERT_TRUE(accepted) << accepted.error().to_string();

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
  for (const auto& c : cases) {
    EXPECT_EQ(listed_name_bytes(c.listed), c.bytes) << c.listed;
    // Cut anywhere, an escape across the cut is still one byte.
    for (std::size_t cut = 0; cut <= c.listed.size(); ++cut) {
      ListedBytes count;
      count.add(std::string_view(c.listed).substr(0, cut));
      count.add(std::string_view(c.listed).substr(cut));
      EXPECT_EQ(count.all(), c.bytes) << c.listed << " cut at " << cut;
    }
  }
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
      {"a directory one byte over, named without its slashes", {"home/", "home/" + over + "///"},
       BackupError::path_too_long(over, kLongestRestorablePath + 1)},
      {"an escaped path over the limit is named as listed", {"home/" + escaped + "xy"},
       BackupError::path_too_long(escaped + "xy", kLongestRestorablePath + 1)},
      // Only the first part of a name is kept: the count goes on to its end.
      {"a path far over what is kept is counted whole and shown cut", {"home/" + std::string(200000, 'c') + "/"},
       BackupError::path_too_long(std::string(kKeptListedName - 5, 'c'), 200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t size : kPieceSizes) {
      RestorablePaths check;
      BackupResult<void> r = core::Unit{};
      for (const std::string& member : c.members) {
        r = take_in_pieces(check, member, size);
        if (!r) break;
      }
      if (c.refused) {
        ASSERT_FALSE(r) << "by " << size;
        EXPECT_EQ(r.error(), *c.refused) << "by " << size;
        EXPECT_EQ(r.error().to_string(), c.refused->to_string());
      } else {
        EXPECT_TRUE(r) << "by " << size << ": " << r.error().to_string();
      }
    }
  }
}

}  // namespace
}  // namespace qorin::ops::backup

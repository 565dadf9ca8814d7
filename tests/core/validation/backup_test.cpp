/*
 * Runs the parsers for backup ids, bucket names, object prefixes, regions and the local backup
 * root against fixed inputs and compares what comes back with the accepted text or the exact
 * refusal message. For the string parsers, outcome turns a result into a single string, so one
 * column of a table can hold either. The root tests need a real directory tree, which a fixture
 * builds before each of them and removes afterwards, because resolving a root depends on what
 * exists on disk.
 */
#include "table.hpp"
#include "core/validation/backup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qorin::core::validation {
namespace {

namespace fs = std::filesystem;

// The length is checked before the characters: the megabyte of 'a' is reported by its size
// although it has no hyphens either. Position 8 holding '/' gives the hyphen message, while an 'A'
// among the digits gives the digit message.
TEST(BackupId, ParsesByTable) {
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The inputs with é and with a zero byte are still 36 bytes long (34 + 2 and 34 + 1 + 1), so
  // they get past the length check. The zero byte needs the explicit count, and the split literal
  // keeps the 7 out of the octal escape.
  const std::vector<Case> cases = {
      {id, id},
      {id.substr(0, 35), "a backup id is exactly 36 bytes, not 35"},
      {std::string(1 << 20, 'a'), "a backup id is exactly 36 bytes, not 1048576"},
      {"7c9e6679-7425-40de-944b-e07fc1f90aA7",
       "a backup id holds only lowercase hexadecimal digits, not `'A'`"},
      {"7c9e6679-7425-40de-944b-e07fc1f90a\xc3\xa9",
       "a backup id holds only lowercase hexadecimal digits, not `'\xc3\xa9'`"},
      {"7c9e66797-425-40de-944b-e07fc1f90ae7",
       "a backup id has hyphens only at positions 8, 13, 18 and 23"},
      {"7c9e6679-7425-40de-944b-e07fc1f90ae-",
       "a backup id has hyphens only at positions 8, 13, 18 and 23"},
      {"7c9e6679/7425-40de-944b-e07fc1f90ae7",
       "a backup id has hyphens only at positions 8, 13, 18 and 23"},
      {std::string("7c9e6679-7425-40de-944b-e07fc1f90a\0" "7", 36),
       "a backup id holds only lowercase hexadecimal digits, not `'\\0'`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(BackupId::parse(c.text)), c.outcome);
}

TEST(S3Bucket, ParsesByTable) {
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"my.bucket-1", "my.bucket-1"},
      {"1.2.3", "1.2.3"},
      {"192.168.1.a", "192.168.1.a"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {"ab", "a bucket name is 3 to 63 bytes, not 2"},
      {std::string(64, 'a'), "a bucket name is 3 to 63 bytes, not 64"},
      {"My-Bucket", "a bucket name holds only lowercase letters, digits, `-` and `.`, not `'M'`"},
      {"a_b", "a bucket name holds only lowercase letters, digits, `-` and `.`, not `'_'`"},
      {"-abc", "a bucket name begins and ends with a letter or a digit"},
      {"abc.", "a bucket name begins and ends with a letter or a digit"},
      {"a..b", "a bucket name has no empty label \xe2\x80\x94 `..` is not a bucket"},
      {"192.168.1.1", "a bucket name may not be spelled like an IP address"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(S3Bucket::parse(c.text)), c.outcome) << c.text;
}

// An empty prefix is valid. Dots are judged by whole segment, so `..b` passes where `..` fails,
// and a leading slash has its own message instead of the one for empty segments.
TEST(S3ObjectPrefix, ParsesByTable) {
  const std::vector<Case> cases = {
      {"", ""},
      {"a/b/c", "a/b/c"},
      {"logs_2024/x-y.z", "logs_2024/x-y.z"},
      {"A/..b", "A/..b"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), "an object prefix is at most 256 bytes, not 257"},
      {"/a", "an object prefix does not begin with `/` \xe2\x80\x94 a key has no root"},
      {"a/", "an object prefix has no empty segment and no trailing `/`"},
      {"a//b", "an object prefix has no empty segment and no trailing `/`"},
      {"a/./b", "an object prefix has no `.` or `..` segment"},
      {"../a", "an object prefix has no `.` or `..` segment"},
      {"a b", "an object prefix holds only letters, digits, `/`, `_`, `-` and `.`, not `' '`"},
      {"a\\b", "an object prefix holds only letters, digits, `/`, `_`, `-` and `.`, not `'\\\\'`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(S3ObjectPrefix::parse(c.text)), c.outcome) << c.text;
  }
}

// Unlike an object prefix, a region has to be present: the empty string has its own refusal.
TEST(S3Region, ParsesByTable) {
  const std::vector<Case> cases = {
      {"eu-west-1", "eu-west-1"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {"", "a region cannot be empty"},
      {std::string(33, 'a'), "a region is at most 32 bytes, not 33"},
      {"EU", "a region holds only lowercase letters, digits and `-`, not `'E'`"},
      {"eu_west", "a region holds only lowercase letters, digits and `-`, not `'_'`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(S3Region::parse(c.text)), c.outcome) << c.text;
}

// Gives each test a fresh base directory with real/root in it and a symlink, link, pointing at
// real, so that one directory can be reached by several spellings.
class LocalBackupRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qorin-root-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary directory may itself lie behind a symlink. Without this step the paths built
    // from base_ would not be canonical, and the cases expected to resolve would be refused.
    base_ = fs::canonical(tmpl);
    fs::create_directories(base_ / "real" / "root");
    fs::create_directory_symlink(base_ / "real", base_ / "link");
  }
  // remove_all deletes the symlink itself and does not follow it.
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(LocalBackupRootTest, ResolvesOnlyCanonicalPaths) {
  const std::string real = (base_ / "real" / "root").native();
  struct RootCase {
    std::string path;
    bool ok;
  };
  // Extra slashes and `.` are tolerated, but a symlink or `..` is refused even though both lead to
  // the same existing directory. In the last case a C string would end at /tmp, which exists, so
  // the zero byte itself has to cause the refusal.
  const std::vector<RootCase> cases = {
      {real, true},
      {real + "/", true},
      {base_.native() + "//real/./root//", true},
      {(base_ / "link" / "root").native(), false},
      {(base_ / "real" / "root" / ".." / "root").native(), false},
      {(base_ / "real" / "missing").native(), false},
      {"", false},
      {std::string("/tmp\0/x", 7), false},
  };
  for (const auto& c : cases) {
    auto r = LocalBackupRoot::resolve(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) {
      // Each accepted spelling comes out as the same normalised path, without the extra slashes or
      // dots.
      EXPECT_EQ(r->path(), real);
      EXPECT_EQ(r->as_str(), real);
    }
  }
}

TEST_F(LocalBackupRootTest, RefusesRelativePathToARealDirectory) {
  const auto cwd = fs::current_path();
  // From here the relative name does point at an existing directory, so the refusal is due to the
  // path being relative and not to a missing target.
  fs::current_path(base_ / "real");
  auto r = LocalBackupRoot::resolve("root");
  // The working directory belongs to the whole process, so it is put back before the check and
  // before the fixture deletes the tree.
  fs::current_path(cwd);
  EXPECT_FALSE(r);
}

// The path keeps its raw bytes, while the text form falls back to the default root. The two can
// therefore name different directories, and code that opens the root has to use path().
TEST_F(LocalBackupRootTest, NonUtf8RootReportsTheDefaultText) {
  const fs::path odd = base_ / "real" / "\xff";
  fs::create_directory(odd);
  auto r = LocalBackupRoot::resolve(odd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), odd);
  EXPECT_EQ(r->as_str(), "/var/backups/qorin");
}

TEST(LocalBackupRoot, DefaultIsTheAgentsTree) {
  EXPECT_EQ(LocalBackupRoot::default_root().as_str(), "/var/backups/qorin");
  EXPECT_EQ(LocalBackupRoot::default_root().path(), "/var/backups/qorin");
}

}  // namespace
}  // namespace qorin::core::validation

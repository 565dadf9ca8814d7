// The restore marker on disk and the classification of a home swap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup_id.hpp"
#include "ops/backup/model/swap_state.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "ops/backup/step_hook.hpp"
#include "tree.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using K = BackupError::Kind;


// Checks the restore marker's write, read and remove functions, and the classification of a home
// swap, against real files in a fresh temporary directory for each test. Marker tests write
// through the library and compare bytes or fields, or put hand-made text at the marker's path and
// read it back. Swap tests build the home, previous and staging paths as directories, links, files
// or nothing and compare the state returned. One test replaces the process's file calls for a
// moment and must put them back before it asserts.
class MarkerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorin-marker-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so the template must be a writable array,
    // not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path marker() const { return dir_ / ("alice_1." + kId + ".swap"); }
  void put(const fs::path& p, const std::string& text) const {
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST(RestoreMarkerPath, NamesTheAccountTheBackupAndSwap) {
  EXPECT_EQ(restore_marker_path(account_named("alice_1"), backup_id(kId)),
            fs::path("/home/.qorin-restore/alice_1." + kId + ".swap"));
}

TEST_F(MarkerDir, WrittenAsTheHandWrittenFileWithMode0600AndNoPartialLeft) {
  ASSERT_TRUE(write_restore_marker(marker(), account_named("alice_1"), backup_id(kId), 1001, 33, 0750));
  // Compared byte for byte, so key order and spacing are part of the format: a change in the
  // writer's output needs the same change in the data file.
  EXPECT_EQ(slurp(marker()), slurp(fs::path(QORIN_SOURCE_DIR) / "tests/ops/backup/data/restore-marker.swap"));
  EXPECT_EQ(mode_of(marker()) & 07777, 0600u);
  // += extends the file name itself, giving a sibling ending in ".swap.partial"; /= would name a
  // child of the marker.
  EXPECT_FALSE(fs::exists(fs::path(marker()) += ".partial"));
  auto back = read_restore_marker(marker());
  ASSERT_TRUE(back);
  // The seventh field is left at its default here, so a marker without that key must read back
  // equal to it.
  EXPECT_EQ(*back, (RestoreMarker{1, "alice_1", kId, 1001, 33, 0750}));
}

// A restore of an account without a home says so with a seventh key, only
// then; it reads back.
TEST_F(MarkerDir, AHomeThatWasAbsentIsOneMoreKeyThatReadsBack) {
  ASSERT_TRUE(write_restore_marker(marker(), account_named("alice_1"), backup_id(kId), 1001, 33, 0750, true));
  std::string expected = slurp(fs::path(QORIN_SOURCE_DIR) / "tests/ops/backup/data/restore-marker.swap");
  ASSERT_TRUE(expected.ends_with("}"));
  // Inserting at size - 1 puts the text just before the closing brace, so the new key must come
  // last in the written file.
  expected.insert(expected.size() - 1, ",\"home_was_absent\":true");
  EXPECT_EQ(slurp(marker()), expected);
  auto back = read_restore_marker(marker());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (RestoreMarker{1, "alice_1", kId, 1001, 33, 0750, true}));
}

TEST_F(MarkerDir, WriterFailuresAreStagingUnusableAndLeaveNoMarker) {
  // A parent that does not exist.
  auto r = write_restore_marker(dir_ / "missing" / "x.swap", account_named("alice_1"), backup_id(kId), 1, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::StagingUnusable);

  // A refused rename leaves the partial file but no marker.
  static const FileCalls refuse{::fdatasync, ::fsync,
                                [](int, const char*, int, const char*) {
                                  // Only the rename is replaced; both sync calls stay real, so the
                                  // writer gets as far as the rename before it sees EIO.
                                  errno = EIO;
                                  return -1;
                                }};
  set_file_calls(&refuse);
  r = write_restore_marker(marker(), account_named("alice_1"), backup_id(kId), 1, 1, 1);
  // Reset before the assertions: a failing ASSERT returns from the test at once and would leave
  // the refusing table installed.
  set_file_calls(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::StagingUnusable);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(MarkerDir, ReaderTable) {
  // The fields without braces or version, so that each case can place those itself. 488 is 0750 in
  // decimal, as JSON has no octal numbers.
  const std::string body =
      R"("account":"alice_1","backup_id":"B","owner_uid":1001,"home_gid":33,"home_mode":488)";
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Unknown keys are let through, even with nested values, but a known key must have its own type
  // and may appear once. 4294967296 is 2^32, one more than an unsigned 32-bit field can hold.
  const Case cases[] = {
      {"the written form", "{\"version\":1," + body + "}", true},
      {"a trailing newline", "{\"version\":1," + body + "}\n", true},
      {"a seventh key", "{\"version\":1," + body + ",\"extra\":[1,{}]}", true},
      {"keys in another order", "{" + body + ",\"version\":1}", true},
      {"version 2", "{\"version\":2," + body + "}", false},
      {"a second object", "{\"version\":1," + body + "}{}", false},
      {"a repeated key", "{\"version\":1,\"version\":1," + body + "}", false},
      {"a missing key", R"({"version":1,"account":"a","backup_id":"B","owner_uid":1,"home_gid":1})", false},
      {"a negative number", "{\"version\":1," + body + ",\"owner_uid\":-1}", false},
      {"a number above 32 bits",
       R"({"version":1,"account":"a","backup_id":"B","owner_uid":4294967296,"home_gid":1,"home_mode":1})", false},
      {"a number as text",
       R"({"version":1,"account":"a","backup_id":"B","owner_uid":"1","home_gid":1,"home_mode":1})", false},
      {"a home that was absent", "{\"version\":1," + body + ",\"home_was_absent\":true}", true},
      {"home_was_absent as text", "{\"version\":1," + body + ",\"home_was_absent\":\"true\"}", false},
      {"cut short", "{\"version\":1,\"acc", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so nothing of a longer earlier case remains behind a
    // shorter one.
    put(marker(), c.text);
    auto r = read_restore_marker(marker());
    EXPECT_EQ(bool(r), c.readable) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind(), K::StagingUnusable) << c.what;
    }
  }
  fs::remove(marker());
  auto missing = read_restore_marker(marker());
  ASSERT_FALSE(missing);
  // A missing marker gives the same kind as a malformed one, so the kind alone does not tell them
  // apart.
  EXPECT_EQ(missing.error().kind(), K::StagingUnusable);
}

TEST_F(MarkerDir, RemovingAMissingMarkerIsQuiet) {
  remove_restore_marker(marker());
  // The text is no valid marker: removal must not depend on the content being readable.
  put(marker(), "x");
  remove_restore_marker(marker());
  EXPECT_FALSE(fs::exists(marker()));
}

// Every triple of classes: directory (d), absent (-), other (o: a file, or a
// symbolic link to a directory).
TEST_F(MarkerDir, ClassifyCoversEveryTriple) {
  // Unscoped, so a failure prints the triple as digits: 021 is a home directory, other at
  // previous, and no staging.
  enum C { D, A, O };
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  auto make = [&](const fs::path& p, C c, bool link) {
    // remove_all deletes a link itself and does not follow it, so the shared target survives from
    // one triple to the next.
    fs::remove_all(p);
    if (c == D) fs::create_directory(p);
    if (c == O) {
      if (link) {
        fs::create_directory_symlink(target, p);
      } else {
        put(p, "f");
      }
    }
  };
  using S = SwapState;
  auto expected = [](C h, C p, C s) {
    // Tested first, so a single "other" decides the result whatever the remaining two are; this
    // covers 19 of the 27 triples. The seven lines below name seven of the eight left, and the
    // final return takes the last: home and previous absent, staging a directory.
    if (h == O || p == O || s == O) return S::NotADirectory;
    if (h == D && p == A && s == D) return S::HomeNotMoved;
    if (h == A && p == D && s == D) return S::BetweenRenames;
    if (h == D && p == D && s == A) return S::SwappedPreviousParked;
    if (h == D && p == A && s == A) return S::Finished;
    if (h == D && p == D && s == D) return S::UnexpectedHome;
    if (h == A && p == A && s == A) return S::NothingLeft;
    if (h == A && p == D && s == A) return S::NoReplacement;
    return S::StagingOnly;
  };
  const fs::path h = dir_ / "home", p = dir_ / "prev", s = dir_ / "staging";
  int seen = 0;
  for (C ch : {D, A, O}) {
    for (C cp : {D, A, O}) {
      for (C cs : {D, A, O}) {
        // Links on even triples, plain files on odd ones: both count as other.
        const bool link = (seen % 2) == 0;
        make(h, ch, link);
        // Previous takes the opposite form from its neighbours, so the last triple, with seen at
        // 26, has links at home and staging and a plain file between them.
        make(p, cp, !link);
        make(s, cs, link);
        EXPECT_EQ(SwapState::classify(h, p, s), expected(ch, cp, cs)) << ch << cp << cs;
        ++seen;
      }
    }
  }
  EXPECT_EQ(seen, 27);
  // The table's own numbering.
  EXPECT_EQ(int(S::HomeNotMoved), 0);
  // Nine states are named above, numbered 0 to 8; adding one ahead of the last would shift this
  // value.
  EXPECT_EQ(int(S::NotADirectory), 8);
}

TEST_F(MarkerDir, ALinkedHomeIsNotADirectoryEvenWithNothingElse) {
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  // The link leads to a real directory: if classify followed it, the triple would be directory,
  // absent, absent and come out as Finished.
  fs::create_directory_symlink(target, dir_ / "home");
  EXPECT_EQ(SwapState::classify(dir_ / "home", dir_ / "p", dir_ / "s"), SwapState::NotADirectory);
}

}  // namespace
}  // namespace qorin::ops::backup

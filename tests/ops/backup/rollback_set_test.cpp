// Setting a killed restore's rollback set aside before the scratch
// directory of the same backup id is used again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ops/backup/rollback_set.hpp"
#include "support/read_back.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;

using ::qorin::test::tools::slurp;

class RollbackSet : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qorin-rollback-set.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }
  // A scratch directory of the backup id whose rollback set holds `dump`.
  fs::path killed_restore(const std::string& dump) {
    const fs::path scratch = root_ / "backup" / "id";
    fs::create_directories(scratch / "rollback");
    std::ofstream(scratch / "rollback" / "shop.sql") << dump;
    return scratch;
  }
  fs::path root_;
};

// Three restores of one backup killed within the same second: every set is
// kept, none replaces another, and the newest has the largest number.
TEST_F(RollbackSet, SetsAsideWithinOneSecondEachUnderItsOwnName) {
  for (const char* dump : {"first", "second", "third"}) {
    const fs::path scratch = killed_restore(dump);
    ASSERT_TRUE(set_aside_rollback_set(scratch, 1000)) << dump;
    EXPECT_FALSE(fs::exists(scratch)) << dump;
  }
  const fs::path base = root_ / "backup";
  EXPECT_EQ(slurp(base / "id.kept-1000" / "rollback" / "shop.sql"), "first");
  EXPECT_EQ(slurp(base / "id.kept-1001" / "rollback" / "shop.sql"), "second");
  EXPECT_EQ(slurp(base / "id.kept-1002" / "rollback" / "shop.sql"), "third");
}

TEST_F(RollbackSet, AnEmptyOrMissingRollbackSetStaysWhereItIs) {
  const fs::path scratch = root_ / "backup" / "id";
  fs::create_directories(scratch / "rollback");
  EXPECT_TRUE(set_aside_rollback_set(scratch, 1000));
  EXPECT_TRUE(fs::exists(scratch / "rollback"));
  fs::remove(scratch / "rollback");
  EXPECT_TRUE(set_aside_rollback_set(scratch, 1000));
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(root_ / "backup" / "id.kept-1000"));
}

}  // namespace
}  // namespace qorin::ops::backup

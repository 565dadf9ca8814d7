// The real SFTP host's own behaviour, on a scratch directory: programs with
// and without standard input, the jail's directory and file steps, the
// password database and the unit write's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ops/sftp/process_sftp_host.hpp"

namespace qorin::ops::sftp {
namespace {

namespace fs = std::filesystem;
using K = SftpError::Kind;

// Each test gets its own directory, made by SetUp and removed whole by TearDown, so modes and
// files set in one test cannot reach another.
class ProcessHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/qorin-sftp-host-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::uint32_t mode_of(const std::string& path) {
    // lstat reports a link itself, not its target. The struct starts zeroed, so a failed lstat
    // reads as mode 0, which no expectation here accepts.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
  ProcessSftpHost host_;
};

TEST_F(ProcessHost, ProgramsGetTheirInputOrNone) {
  auto fed = host_.run("/bin/cat", {}, std::string("shop_web:pw\n"));
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->stdout, "shop_web:pw\n");
  // Without input, cat must still meet the end of its standard input; left waiting on an open one,
  // it would hang the test.
  auto empty = host_.run("/bin/cat", {}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stdout, "");
  // A program that ran and failed is still a successful run with its status in the outcome. The
  // error, with -1, is for one that could not be started.
  auto status = host_.run("/bin/sh", {"-c", "exit 6"}, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_status, 6);
  auto missing = host_.run(dir_ + "/no-such-tool", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SftpError::tool_failed(-1));
}

TEST_F(ProcessHost, DirectoriesGetTheirModeAndLinksAreRefused) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(host_.create_directory(deep, 0755));
  EXPECT_EQ(mode_of(deep), 0755u);
  // The directory now exists with another mode, so the next call shows that an existing directory
  // succeeds and is brought to the mode asked for.
  ASSERT_EQ(::chmod(deep.c_str(), 0700), 0);
  ASSERT_TRUE(host_.create_directory(deep, 0711));
  EXPECT_EQ(mode_of(deep), 0711u);

  // The target's 0700 differs from the 0755 asked for through the link, so a followed link would
  // show up as a changed mode.
  fs::create_directory(dir_ + "/target");
  ::chmod((dir_ + "/target").c_str(), 0700);
  fs::create_directory_symlink(dir_ + "/target", dir_ + "/link");
  auto linked = host_.create_directory(dir_ + "/link", 0755);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), SftpError(K::JailFailed));
  EXPECT_EQ(mode_of(dir_ + "/target"), 0700u);

  // Removing what is not there succeeds, for directories and for files, so a repeated teardown can
  // pass over steps already done.
  EXPECT_TRUE(host_.remove_directory(dir_ + "/gone"));
  // The file makes the directory non-empty: removal must refuse it and keep the contents, not
  // delete recursively.
  std::ofstream(deep + "/file") << "x";
  auto full = host_.remove_directory(deep);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SftpError(K::JailFailed));
  EXPECT_TRUE(fs::exists(deep + "/file"));
  EXPECT_TRUE(host_.remove_file(deep + "/file"));
  EXPECT_TRUE(host_.remove_file(deep + "/file"));
  EXPECT_TRUE(host_.remove_directory(deep));
  EXPECT_FALSE(host_.path_exists(deep));
}

TEST_F(ProcessHost, LoginsComeFromThePasswordDatabase) {
  const auto shop = core::validation::AccountName::parse("shop").value();
  const std::string passwd = dir_ + "/passwd";
  // The account's own entry has another home and is left out. The file lists shop_b before shop_a,
  // so shop_a coming first shows the result is sorted, and its \xff byte shows that an entry which
  // is not valid UTF-8 still counts.
  std::ofstream(passwd) << "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
                           "shop_b:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n"
                           "shop_a:x:1001:1001:\xff:/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  auto logins = host_.account_logins(passwd, shop, "/var/lib/qorin-sftp/shop");
  ASSERT_TRUE(logins);
  ASSERT_EQ(logins->size(), 2u);
  EXPECT_EQ((*logins)[0].str(), "shop_a");
  auto unreadable = host_.account_logins(dir_ + "/none", shop, "/var/lib/qorin-sftp/shop");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), SftpError(K::AccountMissing));
}

TEST_F(ProcessHost, AFailedUnitWriteIsAJailFailureAndLeavesNoFile) {
  const std::string unit = dir_ + "/x.mount";
  // The first command fails, so the write is undone, and as the unit did not exist before, nothing
  // may stay. The same write with two succeeding commands then shows that the failure alone made
  // the difference.
  auto refused = host_.write_config(unit, "[Mount]\n", {"/bin/false", {}}, {"/bin/true", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SftpError(K::JailFailed));
  EXPECT_FALSE(fs::exists(unit));
  ASSERT_TRUE(host_.write_config(unit, "[Mount]\n", {"/bin/true", {}}, {"/bin/true", {}}));
  EXPECT_TRUE(fs::exists(unit));
}

}  // namespace
}  // namespace qorin::ops::sftp

// The calls that make a published backup survive a power loss, in their
// order: the archive's data before its rename, the directory after the
// rename, the sidecar's data, the directory again. And what a failing one
// leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup_id.hpp"
#include "fake_host.hpp"
#include "ops/backup/create_backup.hpp"
#include "ops/backup/step_hook.hpp"
#include "tree.hpp"

namespace qorin::ops::backup {
namespace {

using namespace testing;
using K = BackupError::Kind;


// What each call was made on, by the path its descriptor names; read in
// the test's own thread, as the creation runs there.
std::vector<std::string> g_seen;
std::string g_fail;  // the first call whose record starts with this fails

std::string path_of(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

int record(std::string what) {
  g_seen.push_back(what);
  if (!g_fail.empty() && what.starts_with(g_fail)) {
    g_fail.clear();
    errno = EIO;
    return -1;
  }
  return 0;
}

int fake_fdatasync(int fd) { return record("fdatasync " + path_of(fd)) != 0 ? -1 : ::fdatasync(fd); }
int fake_fsync(int fd) { return record("fsync " + path_of(fd)) != 0 ? -1 : ::fsync(fd); }
int fake_renameat(int od, const char* on, int nd, const char* nn) {
  const std::string what = "renameat " + path_of(od) + "/" + on + " " + path_of(nd) + "/" + nn;
  return record(what) != 0 ? -1 : ::renameat(od, on, nd, nn);
}
const FileCalls kRecording{fake_fdatasync, fake_fsync, fake_renameat};

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_fail.clear();
    set_file_calls(&kRecording);
  }
  void TearDown() override { set_file_calls(nullptr); }
  BackupResult<BackupSummary> create() {
    struct None : DatabaseCatalog {
      core::Result<std::vector<core::validation::DatabaseName>, BackupError> databases_of(
          const core::validation::AccountName&) const override {
        return std::vector<core::validation::DatabaseName>{};
      }
    } catalog;
    RecordingSink sink;
    return create_backup(host, catalog, account_named("alice"), backup_id(kId), tree.root(), sink,
                         tree.placement(backup_id(kId)));
  }
  std::string dir() const { return tree.account_dir().string(); }
  BackupTree tree;
  FakeBackupHost host;
};

TEST_F(Durability, DataThenRenameThenDirectoryThenSidecarThenDirectory) {
  auto r = create();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(g_seen, (std::vector<std::string>{
                        "fdatasync " + dir() + "/" + kId + ".tar.gz.partial",
                        "renameat " + dir() + "/" + kId + ".tar.gz.partial " + dir() + "/" + kId + ".tar.gz",
                        "fsync " + dir(),
                        "fsync " + dir() + "/" + kId + ".meta.json",
                        "fsync " + dir(),
                    }));
}

TEST_F(Durability, AFailingCallFailsThePublicationAndRemovesNothing) {
  struct Case {
    std::string fail;
    bool artifact, partial, sidecar;
  };
  const std::vector<Case> cases = {
      {"fdatasync", false, true, false},
      {"renameat", false, true, false},
      {"fsync " + dir(), true, false, false},
      {"fsync " + dir() + "/", true, false, true},  // the sidecar's own data
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tree.account_dir());
    g_seen.clear();
    g_fail = c.fail;
    auto r = create();
    ASSERT_FALSE(r) << c.fail;
    EXPECT_EQ(r.error().kind(), K::PublishFailed) << c.fail;
    EXPECT_EQ(present(tree.account_dir() / (kId + ".tar.gz")), c.artifact) << c.fail;
    EXPECT_EQ(present(tree.account_dir() / (kId + ".tar.gz.partial")), c.partial) << c.fail;
    EXPECT_EQ(present(tree.account_dir() / (kId + ".meta.json")), c.sidecar) << c.fail;
  }
}

}  // namespace
}  // namespace qorin::ops::backup

// When the set-id walk may leave a tree alone: only when its file system is
// mounted nosuid in every mount namespace, so that no path of any process
// runs a set-id file of it with its bits. Real mounts inside the sandbox.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/set_id_inert.hpp"
#include "support/sandbox_guard.hpp"

namespace qorin::core::fs {
namespace {

namespace fs = std::filesystem;

// A mount table line of device `device` mounted at `at` with `options`.
std::string line(const std::string& device, const std::string& at, const std::string& options) {
  return "36 25 " + device + " / " + at + " " + options + " shared:5 - tmpfs tmpfs rw\n";
}

TEST(MountedNosuidEverywhere, EveryMountOfTheDeviceInEveryNamespaceMustBeNosuid) {
  const std::string tmp = line("0:40", "/var/tmp", "rw,nosuid,nodev,relatime");
  const std::string root = line("8:1", "/", "rw,relatime");
  struct Case {
    const char* what;
    std::vector<std::string> tables;
    bool want;
  };
  const Case cases[] = {
      {"nosuid in the only namespace", {root + tmp}, true},
      {"mounted without nosuid", {root + line("0:40", "/var/tmp", "rw,nodev")}, false},
      {"bound elsewhere without nosuid", {root + tmp + line("0:40", "/srv/x", "rw,relatime")}, false},
      {"another namespace binds it without nosuid", {root + tmp, line("0:40", "/tmp", "rw")}, false},
      {"another namespace binds it nosuid", {root + tmp, line("0:40", "/tmp", "ro,nosuid")}, true},
      {"another namespace lacks it", {root + tmp, root}, true},
      {"not mounted in the caller's namespace", {root, tmp}, false},
      {"no table", {}, false},
      {"an unreadable line", {root + tmp + "36 25 0:40\n"}, false},
      // "nosuid" must be a whole option of the mount's own.
      {"an option that only contains the word", {root + line("0:40", "/var/tmp", "rw,xnosuid")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mounted_nosuid_everywhere(c.tables, "0:40"), c.want) << c.what;
  }
}

class Mounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox()) << "mounts only inside the sandbox";
    std::string tmpl = (fs::temp_directory_path() / "qorin-inert-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    shared_ = top_ / "shared";
    alias_ = top_ / "alias";
    fs::create_directories(shared_);
    fs::create_directories(alias_);
  }
  void TearDown() override {
    if (child_ > 0) end_namespace();
    ::umount2(shared_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  void mount_tmpfs(unsigned long flags) {
    ASSERT_EQ(::mount("tmpfs", shared_.c_str(), "tmpfs", flags, "size=1m"), 0) << errno;
  }
  // A process in a private mount namespace of its own, where `arrange`
  // (run in the child, true when it made its mounts) makes its mounts; it
  // waits there until end_namespace.
  template <class Arrange>
  void hold_namespace(Arrange arrange) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(ready[0]);
      const bool bound = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && arrange();
      const char answer = bound ? 'y' : 'n';
      (void)::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
  }
  void end_namespace() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  // The tmpfs bound at the alias with no nosuid, in a namespace the
  // daemon never sees into by its own table.
  void bind_suid_in_another_namespace() {
    hold_namespace([&] {
      return ::mount(shared_.c_str(), alias_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             ::mount(nullptr, alias_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0;
    });
  }

  fs::path top_, shared_, alias_;
  pid_t child_ = -1;
};

TEST_F(Mounts, OnlyATreeMountedNosuidInEveryNamespaceIsInert) {
  mount_tmpfs(MS_NOSUID | MS_NODEV);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(set_id_bits_inert(shared_.string()));
  // A directory below the mount point is on the same file system.
  fs::create_directories(shared_ / "below");
  EXPECT_TRUE(set_id_bits_inert((shared_ / "below").string()));
  // A link is not followed, and a tree on the file system of the sandbox's
  // own temporary directory (not a nosuid mount of its own here) is not
  // inert either way.
  fs::create_directory_symlink(shared_, top_ / "link");
  EXPECT_FALSE(set_id_bits_inert((top_ / "link").string()));
  EXPECT_FALSE(set_id_bits_inert("/nonexistent-qorin-tree"));

  // Another process binds it where set-id bits count, in a namespace of
  // its own the daemon never sees into by its own table.
  bind_suid_in_another_namespace();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(set_id_bits_inert(shared_.string()));
  end_namespace();
  EXPECT_TRUE(set_id_bits_inert(shared_.string()));
}

// One scan answers for several trees, each by its own mounts.
TEST_F(Mounts, OneCheckAnswersEachTreeByItsOwnMounts) {
  mount_tmpfs(MS_NOSUID | MS_NODEV);
  if (HasFatalFailure()) return;
  const std::vector<std::string> trees = {shared_.string(), top_.string(), "/nonexistent-qorin-tree",
                                          (shared_ / ".").string()};
  EXPECT_EQ(set_id_bits_inert(trees), (std::vector<bool>{true, false, false, true}));
}

// A namespace whose table alone passes what the check reads (long mount
// points, every mount of the tree nosuid): the check gives up and the walk
// runs, however inert the tree really is.
TEST_F(Mounts, PastTheReadBoundTheTreeIsWalked) {
  mount_tmpfs(MS_NOSUID | MS_NODEV);
  if (HasFatalFailure()) return;
  fs::path deep = top_ / "deep";
  while (deep.string().size() < 3700) deep /= std::string(250, 'd');
  fs::create_directories(deep);
  hold_namespace([&] {
    // Each line names its mount point: about 3.8 KB a mount.
    for (std::size_t i = 0; i * 3700 < kMountTableBudget + (1u << 20); ++i) {
      const fs::path at = deep / std::to_string(i);
      std::error_code ec;
      fs::create_directory(at, ec);
      if (::mount(alias_.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
  });
  if (HasFatalFailure()) return;
  EXPECT_FALSE(set_id_bits_inert(shared_.string()));
  end_namespace();
  EXPECT_TRUE(set_id_bits_inert(shared_.string()));
}

TEST_F(Mounts, ATreeMountedWithoutNosuidIsWalked) {
  mount_tmpfs(MS_NODEV);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(set_id_bits_inert(shared_.string()));
}

}  // namespace
}  // namespace qorin::core::fs

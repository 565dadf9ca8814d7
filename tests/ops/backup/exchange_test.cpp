// An account owns its parked home and its staging tree, so it can swap a
// directory inside them for a symbolic link to a tree it wants destroyed
// (renameat2 with RENAME_EXCHANGE, over and over) while the agent removes
// them as root. The removal must never follow such a link: the victim tree
// stays whole. Debian 12's libstdc++ remove_all walks by descriptor with
// O_NOFOLLOW; this test keeps any other walk from slipping in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backup_id.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "tree.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using namespace testing;


class NullSink : public RestoreSink {
 public:
  void report(RestoreStage, std::uint32_t) override {}
};

// Fills `dir` with nested directories and files, plus an entry "x" (a
// directory) and "y" (a link to the victim) for the exchanger to swap.
void fill(const fs::path& dir, const fs::path& victim) {
  for (int i = 0; i < 40; ++i) {
    const fs::path d = dir / ("d" + std::to_string(i)) / "deeper";
    fs::create_directories(d);
    std::ofstream(d / "f") << i;
  }
  fs::create_directories(dir / "x" / "inner");
  fs::create_directory_symlink(victim, dir / "y");
}

// Swaps x and y until told to stop.
std::thread exchanger(const fs::path& dir, std::atomic<bool>& stop) {
  return std::thread([dir, &stop] {
    while (!stop.load()) {
      ::syscall(SYS_renameat2, AT_FDCWD, (dir / "x").c_str(), AT_FDCWD, (dir / "y").c_str(), RENAME_EXCHANGE);
    }
  });
}

int count_files(const fs::path& victim) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(victim)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(HostileExchange, RemovingParkedAndStagingTreesNeverFollowsASwappedInLink) {
  BackupTree tree;
  const fs::path victim = tree.top() / "victim";
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(victim / ("v" + std::to_string(i)));
    std::ofstream(victim / ("v" + std::to_string(i)) / "precious") << i;
  }
  auto places = RestorePlacement::under(tree.top() / "home", tree.top(), tree.scratch_root(), account_named("alice"),
                                        backup_id(kId));
  places.uid = 1234;
  places.web_gid = 33;
  RecoveryPlaces recovery;
  recovery.home_root = tree.top() / "home";
  recovery.restore_root = places.restore_root;
  recovery.scratch_root = tree.scratch_root();

  for (int round = 0; round < 30; ++round) {
    fs::create_directories(places.restore_root);
    ::chmod(places.restore_root.c_str(), 0711);
    // finalise removes the parked home.
    fill(places.previous, victim);
    {
      std::atomic<bool> stop{false};
      std::thread t = exchanger(places.previous, stop);
      NullSink sink;
      ASSERT_TRUE(finalise(places, account_named("alice"), backup_id(kId), sink));
      stop = true;
      t.join();
    }
    ASSERT_EQ(count_files(victim), 20) << "round " << round;
    // A removal the race cut short is ignored by the agent; clear what is left.
    fs::remove_all(places.previous);
    // The recovery removes a staging tree next to an unmoved home.
    fill(places.staging, victim);
    ASSERT_TRUE(write_restore_marker(places.marker, account_named("alice"), backup_id(kId), 1234, 33, 0750));
    {
      std::atomic<bool> stop{false};
      std::thread t = exchanger(places.staging, stop);
      (void)recover_in(recovery);
      stop = true;
      t.join();
    }
    fs::remove_all(places.staging);
    fs::remove(places.marker);
    ASSERT_EQ(count_files(victim), 20) << "round " << round;
  }
}

}  // namespace
}  // namespace qorin::ops::backup

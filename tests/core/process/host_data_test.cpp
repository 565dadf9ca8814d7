#include "core/process/host_data.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/disarm_set_id_files.hpp"
#include "core/fs/hand_over_tree.hpp"
#include "core/fs/remove_tree.hpp"
#include "core/fs/tree_size.hpp"

namespace qorin::core::process {
// The tree measures live beside the walker.
using namespace qorin::core::fs;
namespace {

namespace fs = std::filesystem;

// ---- system_accounts ----------------------------------------------------------------

TEST(SystemAccounts, ReadsRecordsAndSkipsWhatIsNotARecord) {
  const SystemAccount alice{"alice", "/home/alice", 1001, 1001};
  struct Case {
    std::string text;
    std::vector<SystemAccount> want;
  };
  const std::vector<Case> cases = {
      {"alice:x:1001:1001::/home/alice:/bin/bash\n", {alice}},
      {"alice:x:1001:1001::/home/alice", {alice}},  // six fields, no line feed
      {"alice:x:1001:1001::/home/alice:/bin/bash\r\n", {alice}},
      {"alice:x:+1001:1001::/home/alice:/bin/bash", {alice}},
      {"alice:x:1001:1001:/home/alice", {}},  // five fields
      {":x:1:1::/:/bin/sh", {}},
      {"alice:x:-1:1001::/home/alice:/bin/bash", {}},
      {"alice:x::1001::/home/alice:/bin/bash", {}},
      {"alice:x:4294967296:1001::/home/alice:/bin/bash", {}},
      {"alice:x:1001:+:/home/alice::", {}},
      {"alice:x: 1001:1001::/home/alice:/bin/bash", {}},
      {"# comment\n\nalice:x:4294967295:0:: spaced home :/bin/sh\nbob:x:7:8::/b:/bin/sh\nbob:x:7:8::/b:/bin/sh",
       {{"alice", " spaced home ", 4294967295u, 0}, {"bob", "/b", 7, 8}, {"bob", "/b", 7, 8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(system_accounts(c.text), c.want) << c.text;
}

TEST(SystemAccounts, ColonInCommentShiftsTheHome) {
  // The seventh-field line with an extra colon is still at least six fields:
  // the home is whatever stands in field six.
  auto records = system_accounts("alice:x:1001:1001:a:b:/home/alice:/bin/sh");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].home, "b");
}

TEST(PrimaryGroupIsOwn, OnlyALoneGroupOfTheUsersNameWithoutMembers) {
  const std::string shop = "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  struct Case {
    const char* name;
    std::string passwd;
    std::string group;
    bool want;
  };
  const Case cases[] = {
      {"its own", shop, "root:x:0:\nshop:x:1001:\n", true},
      {"its logins share the uid and the group", shop + "shop_ftp:x:1001:1001::/var/lib/j:/bin/false\n",
       "shop:x:1001:\n", true},
      {"another user's primary group", shop + "other:x:1002:1001::/home/other:/bin/sh\n", "shop:x:1001:\n",
       false},
      {"a member", shop, "shop:x:1001:other\n", false},
      {"the user itself listed", shop, "shop:x:1001:shop\n", false},
      {"another name", shop, "clients:x:1001:\n", false},
      {"two groups with the gid", shop, "shop:x:1001:\nclients:x:1001:\n", false},
      {"no group with the gid", shop, "shop:x:1002:\n", false},
      {"a line that is no group", shop, "shop:x:1001\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(primary_group_is_own(system_accounts(c.passwd), c.group, "shop", 1001, 1001), c.want) << c.name;
  }
}

// ---- directory_size ---------------------------------------------------------------------

class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "qorin-size-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    // Make everything removable again before cleaning up.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms(0755), ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::size_t bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  std::string data(bytes, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(bytes));
  ::close(fd);
}

// A sparse file claiming `bytes`; false when the file system refuses the size.
bool sparse_file(const fs::path& p, off_t bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, bytes) == 0;
  ::close(fd);
  return ok;
}

// Runs directory_size in a child that has given up root, as a user who owns
// nothing in the tree.
std::uint64_t size_as_nobody(const fs::path& p) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    gid_t g = 65534;
    if (setgroups(1, &g) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    std::uint64_t size = directory_size(p.string());
    (void)!write(pipefd[1], &size, sizeof size);
    _exit(0);
  }
  ::close(pipefd[1]);
  std::uint64_t size = 0;
  EXPECT_EQ(read(pipefd[0], &size, sizeof size), static_cast<ssize_t>(sizeof size));
  ::close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return size;
}

TEST(DirectorySize, CountsRegularFilesOnlyAndNeverLeavesTheTree) {
  TempDir outside;
  ASSERT_TRUE(sparse_file(outside.path() / "big", 1L << 30));
  fs::create_directory(outside.path() / "bigdir");
  ASSERT_TRUE(sparse_file(outside.path() / "bigdir" / "big", 1L << 30));

  TempDir tree;
  const fs::path& t = tree.path();
  write_file(t / "ten", 10);
  fs::create_symlink(outside.path() / "big", t / "link-to-big-file");
  fs::create_symlink(outside.path() / "bigdir", t / "link-to-big-dir");
  fs::create_symlink("/nonexistent", t / "dangling");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);  // opening it would block
  fs::create_directory(t / "sub");
  write_file(t / "sub" / "five", 5);
  fs::create_hard_link(t / "sub" / "five", t / "sub" / "five-again");  // counted per link
  fs::create_directory(t / "empty");
  fs::create_directory(t / "locked");
  write_file(t / "locked" / "hidden", 1000);
  fs::permissions(t / "locked", fs::perms::none);

  // As root the locked directory is readable.
  EXPECT_EQ(directory_size(t.string()), 10u + 5u + 5u + 1000u);
  // As a user who cannot read it, it counts nothing.
  EXPECT_EQ(size_as_nobody(t), 10u + 5u + 5u);
}

TEST(DirectorySize, PathItself) {
  TempDir tree;
  const fs::path& t = tree.path();
  write_file(t / "file", 1234);
  fs::create_directory(t / "dir");
  write_file(t / "dir" / "f", 7);
  fs::create_symlink(t / "dir", t / "link-to-dir");
  fs::create_symlink(t / "file", t / "link-to-file");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);

  EXPECT_EQ(directory_size((t / "file").string()), 1234u);
  EXPECT_EQ(directory_size((t / "dir").string()), 7u);
  EXPECT_EQ(directory_size((t / "dir/").string()), 7u);
  EXPECT_EQ(directory_size((t / "link-to-dir").string()), 0u);
  EXPECT_EQ(directory_size((t / "link-to-file").string()), 0u);
  EXPECT_EQ(directory_size((t / "fifo").string()), 0u);
  EXPECT_EQ(directory_size((t / "missing").string()), 0u);
  EXPECT_EQ(directory_size(std::string("/tmp\0/etc", 9)), 0u);
}

// Creates `depth` nested directories below `base` by descriptor, since the
// path of the deepest one is far longer than PATH_MAX.
void deep_chain(const fs::path& base, int depth, std::size_t file_bytes) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  int file = openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  std::string data(file_bytes, 'x');
  ASSERT_EQ(::write(file, data.data(), data.size()), static_cast<ssize_t>(file_bytes));
  ::close(file);
  ::close(fd);
}

void remove_deep(const fs::path& base) {
  // rm copes with trees deeper than PATH_MAX.
  std::string cmd = "rm -rf '" + base.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Deep trees live on tmpfs where there is one: ext4 takes seconds to remove
// them.
fs::path deep_base() { return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

TEST(DirectorySize, TenThousandLevelsDeep) {
  TempDir tree(deep_base());
  deep_chain(tree.path(), 10000, 42);
  write_file(tree.path() / "top", 8);
  EXPECT_EQ(directory_size(tree.path().string()), 50u);
  remove_deep(tree.path() / "d");
}

TEST(DirectorySize, DeepBranchingTreeStaysWithinDescriptorsAndCountsEverything) {
  // Every level holds a file, a side directory with a file, and the next
  // level: the walk must come back to each level after a deep descent, far
  // more levels than it keeps descriptors open for.
  TempDir tree(deep_base());
  const int depth = 1500;
  int fd = ::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint64_t want = 0;
  for (int i = 0; i < depth; ++i) {
    for (const char* side : {"a", "z"}) {  // one sorts before, one after "m"
      ASSERT_EQ(mkdirat(fd, side, 0755), 0);
      int s = openat(fd, side, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int f = openat(s, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::write(f, "abc", 3), 3);
      want += 3;
      ::close(f);
      ::close(s);
    }
    ASSERT_EQ(mkdirat(fd, "m", 0755), 0);
    int next = openat(fd, "m", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  // Far fewer descriptors than levels.
  struct rlimit old {};
  getrlimit(RLIMIT_NOFILE, &old);
  struct rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::uint64_t got = directory_size(tree.path().string());
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(got, want);
  remove_deep(tree.path() / "m");
}

TEST(DirectorySize, SumSaturates) {
  // tmpfs takes sparse files of any size; ext4 stops at 16 TiB.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir tree("/dev/shm");
  const off_t huge = std::numeric_limits<off_t>::max() / 2;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    if (!sparse_file(tree.path() / name, huge)) GTEST_SKIP() << "file system refuses huge sparse files";
  }
  EXPECT_EQ(directory_size(tree.path().string()), std::numeric_limits<std::uint64_t>::max());
}

TEST(DirectorySize, DirectorySwappedForALinkWhileWalkingNeverCountsOutside) {
  TempDir outside;
  const off_t outside_size = 1L << 40;
  if (!sparse_file(outside.path() / "huge", outside_size)) GTEST_SKIP() << "no huge sparse files";

  TempDir tree;
  const fs::path& t = tree.path();
  std::uint64_t inside = 0;
  for (int d = 0; d < 20; ++d) {
    fs::path dir = t / ("d" + std::to_string(d));
    fs::create_directory(dir);
    for (int f = 0; f < 20; ++f) {
      write_file(dir / ("f" + std::to_string(f)), 10);
      inside += 10;
    }
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path real = t / "d7";
    const fs::path parked = t / "d7.parked";
    while (!stop.load()) {
      ::rename(real.c_str(), parked.c_str());
      ::symlink(outside.path().c_str(), real.c_str());
      ::unlink(real.c_str());
      ::rename(parked.c_str(), real.c_str());
    }
  });
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t got = directory_size(t.string());
    // A renamed entry may show up twice in one listing, never anything from
    // outside.
    ASSERT_LE(got, 2 * inside) << "round " << round;
  }
  stop = true;
  swapper.join();
}

// ---- available_bytes, current_uid ------------------------------------------------------------

// ---- measure_tree ---------------------------------------------------------------------

TEST(MeasureTree, CountsEveryEntryButDirectoriesWhenAsked) {
  TempDir tree;
  const fs::path& t = tree.path();
  write_file(t / "ten", 10);
  fs::create_symlink("0123456789abcdef", t / "link");  // a link's size is its target's length
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
  fs::create_directory(t / "sub");
  write_file(t / "sub" / "five", 5);

  TreeMeasure every;
  every.count_every_entry = true;
  auto all = measure_tree(t.string(), every);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, 10u + 16u + 0u + 5u);
  // The defaults count what directory_size counts.
  auto plain = measure_tree(t.string(), TreeMeasure{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, directory_size(t.string()));
}

TEST(MeasureTree, StrictWalkFailsWhereItCannotReadAndOnALinkedRoot) {
  TempDir tree;
  const fs::path& t = tree.path();
  fs::create_directory(t / "real");
  write_file(t / "real" / "one", 1);
  fs::create_symlink(t / "real", t / "linked");
  TreeMeasure strict;
  strict.strict = true;
  EXPECT_FALSE(measure_tree((t / "linked").string(), strict));
  EXPECT_FALSE(measure_tree((t / "missing").string(), strict));
  ASSERT_TRUE(measure_tree((t / "real").string(), strict));

  // A directory its reader may not open: skipped by default, a failure
  // when strict.
  fs::create_directory(t / "real" / "locked");
  fs::permissions(t / "real" / "locked", fs::perms::none);
  fs::permissions(t, fs::perms(0755));
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    gid_t g = 65534;
    if (setgroups(1, &g) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const char verdict[2] = {measure_tree((t / "real").string(), TreeMeasure{}) ? 'y' : 'n',
                             measure_tree((t / "real").string(), strict) ? 'y' : 'n'};
    (void)!write(pipefd[1], verdict, 2);
    _exit(0);
  }
  ::close(pipefd[1]);
  char verdict[2] = {};
  EXPECT_EQ(read(pipefd[0], verdict, 2), 2);
  ::close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(verdict[0], 'y');
  EXPECT_EQ(verdict[1], 'n');
}

TEST(MeasureTree, StrictWalkLeavesOutWhatVanishesWhileItRuns) {
  // A live site's sessions come and go while the home is measured: that is
  // no reason to fail the measurement.
  TempDir tree;
  const fs::path t = tree.path();
  fs::create_directory(t / "sessions");
  for (int i = 0; i < 2000; ++i) write_file(t / "sessions" / ("s" + std::to_string(i)), 1);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int round = 0; !stop.load(); ++round) {
      const fs::path f = t / "sessions" / ("s" + std::to_string(round % 2000));
      const fs::path d = t / ("gc" + std::to_string(round % 50));
      std::error_code ec;
      fs::remove(f, ec);
      fs::remove_all(d, ec);
      write_file(f, 1);
      fs::create_directories(d / "inner", ec);
    }
  });
  TreeMeasure strict;
  strict.strict = true;
  strict.count_every_entry = true;
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    if (auto r = measure_tree(t.string(), strict); !r) {
      ++failed;
      ADD_FAILURE() << r.error().message();
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0);
}

// ---- measure_tree_usage -----------------------------------------------------------

// What a quota charges for a tree, worked out independently: every entry
// (the root too) by lstat, each inode once.
TreeUsage charged(const fs::path& root) {
  TreeUsage want;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) return;
    want.allocated_bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    ++want.inodes;
  };
  add(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  return want;
}

TEST(MeasureTreeUsage, CountsTheBlocksOfEachInodeOnceDirectoriesIncluded) {
  TempDir tree;
  const fs::path& t = tree.path();
  fs::create_directory(t / "small");
  for (int i = 0; i < 300; ++i) write_file(t / "small" / ("f" + std::to_string(i)), 1);
  write_file(t / "big", 64 * 1024);
  fs::create_directory(t / "sub");
  fs::create_hard_link(t / "big", t / "linked");
  fs::create_hard_link(t / "big", t / "sub" / "linked");
  fs::create_symlink("big", t / "link");
  // A gibibyte that holds one byte of data.
  ASSERT_TRUE(sparse_file(t / "sparse", off_t{1} << 30));
  {
    int fd = ::open((t / "sparse").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "x", 1, 4096), 1);
    ::close(fd);
  }

  TreeMeasure how;
  how.count_every_entry = true;
  auto usage = measure_tree_usage(t.string(), how);
  ASSERT_TRUE(usage) << usage.error().message();
  const TreeUsage want = charged(t);
  EXPECT_EQ(usage->allocated_bytes, want.allocated_bytes);
  // The root, two directories, 300 small files, the big one under three
  // names, the link, the sparse file.
  EXPECT_EQ(usage->inodes, 1u + 2u + 300u + 1u + 1u + 1u);
  EXPECT_EQ(usage->inodes, want.inodes);
  // The apparent size is the one measure_tree gives: the sparse file at
  // its length, each hard link at its own.
  auto apparent = measure_tree(t.string(), how);
  ASSERT_TRUE(apparent);
  EXPECT_EQ(usage->apparent_bytes, *apparent);
  EXPECT_GE(usage->apparent_bytes, (std::uint64_t{1} << 30) + 3 * 64 * 1024 + 300);
  EXPECT_LT(usage->allocated_bytes, std::uint64_t{64} << 20);
  // Each small file takes at least a block wherever it is written (some
  // file systems keep very small data inline: then nothing is asserted).
  struct stat one {};
  ASSERT_EQ(::lstat((t / "small" / "f0").c_str(), &one), 0);
  if (one.st_blocks > 0) {
    EXPECT_GE(usage->allocated_bytes, 300u * 512u);
  }
}

// ---- remove_tree -----------------------------------------------------------------------

// A directory outside every tree removed below, which must stay whole.
struct Outside {
  TempDir dir;
  Outside() {
    for (int i = 0; i < 5; ++i) write_file(dir.path() / ("keep" + std::to_string(i)), 3);
    fs::create_directory(dir.path() / "inner");
    write_file(dir.path() / "inner" / "keep", 3);
  }
  bool whole() const {
    for (int i = 0; i < 5; ++i) {
      if (!fs::exists(dir.path() / ("keep" + std::to_string(i)))) return false;
    }
    return fs::exists(dir.path() / "inner" / "keep");
  }
};

TEST(RemoveTree, RemovesTheTreeAndNothingALinkInItNames) {
  Outside outside;
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> build;
  };
  const Case cases[] = {
      {"a plain tree",
       [](const fs::path& root) {
         fs::create_directories(root / "a" / "b");
         write_file(root / "a" / "b" / "f", 10);
         write_file(root / "top", 1);
       }},
      {"links to a directory and to a file outside",
       [&](const fs::path& root) {
         fs::create_directories(root / "a");
         fs::create_directory_symlink(outside.dir.path(), root / "a" / "to-dir");
         fs::create_symlink(outside.dir.path() / "keep0", root / "to-file");
         fs::create_hard_link(outside.dir.path() / "keep1", root / "hard");
       }},
      {"directories nobody may read or enter",
       [](const fs::path& root) {
         fs::create_directories(root / "closed" / "deeper");
         write_file(root / "closed" / "deeper" / "f", 1);
         fs::permissions(root / "closed" / "deeper", fs::perms::none);
         fs::permissions(root / "closed", fs::perms::none);
       }},
      {"deeper than the descriptors the walk keeps open, branching at every level",
       [](const fs::path& root) {
         fs::path at = root;
         fs::create_directory(root);
         for (int i = 0; i < 150; ++i) {
           fs::create_directory(at / "side");
           write_file(at / "side" / "f", 1);
           write_file(at / "f", 1);
           at /= "m";
           fs::create_directory(at);
         }
       }},
      {"the root a link to a directory outside",
       [&](const fs::path& root) { fs::create_directory_symlink(outside.dir.path(), root); }},
      {"the root a file", [](const fs::path& root) { write_file(root, 5); }},
      {"nothing at the root", [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    const fs::path root = tree.path() / "staged";
    c.build(root);
    auto removed = remove_tree(root.string());
    EXPECT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_TRUE(outside.whole());
  }
}

// The tree's owner swaps one of its directories for a link to a directory
// outside, again and again, while root removes the tree: whatever the
// timing, nothing outside goes.
TEST(RemoveTree, ADirectorySwappedForALinkDuringTheRemovalTakesNothingOutside) {
  Outside outside;
  for (int round = 0; round < 40; ++round) {
    TempDir tree;
    const fs::path root = tree.path() / "staged";
    for (int d = 0; d < 12; ++d) {
      const fs::path dir = root / ("d" + std::to_string(d)) / "inner";
      fs::create_directories(dir);
      for (int f = 0; f < 40; ++f) write_file(dir / ("f" + std::to_string(f)), 1);
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const fs::path real = root / "d5";
      const fs::path parked = root / "parked";
      while (!stop.load()) {
        ::rename(real.c_str(), parked.c_str());
        ::symlink(outside.dir.path().c_str(), real.c_str());
        std::this_thread::yield();
        ::unlink(real.c_str());
        ::rename(parked.c_str(), real.c_str());
      }
    });
    (void)remove_tree(root.string());
    stop = true;
    swapper.join();
    ASSERT_TRUE(outside.whole()) << "round " << round;
  }
}

TEST(AvailableBytes, ProductOfAvailableBlocksAndFragmentSize) {
  EXPECT_EQ(*available_from_counts(10, 4096, 512), 40960u);
  EXPECT_EQ(*available_from_counts(10, 0, 512), 5120u);
  EXPECT_EQ(*available_from_counts(0, 4096, 4096), 0u);
  auto overflow = available_from_counts(std::numeric_limits<std::uint64_t>::max() / 2, 4, 4);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), IoError::Kind::InvalidData);
  EXPECT_EQ(overflow.error().message(), "filesystem size overflows u64");
}

TEST(AvailableBytes, RealFileSystemAndRefusals) {
  auto root = available_bytes("/");
  ASSERT_TRUE(root) << root.error().message();
  auto nul = available_bytes(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), IoError::Kind::InvalidInput);
  auto missing = available_bytes("/nonexistent/qorin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
}

// ---- disarm_set_id_files ------------------------------------------------------------------

// Only regular files of the owner's uid or gid lose their set-id bits; a
// link is never followed, a directory's set-group-id bit (which only
// passes the group on) stays, and the other bits stay as they were.
TEST(DisarmSetIdFiles, TakesBothBitsOffTheOwnersRegularFilesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  TempDir tree;
  TempDir outside;
  struct Entry {
    const char* path;
    ::uid_t uid;
    ::gid_t gid;
    ::mode_t mode;
    ::mode_t want;
  };
  const Entry entries[] = {
      {"setuid", 4242, 4243, 04755, 0755},
      {"setgid of the group", 4243, 4242, 02711, 0711},
      {"both, sticky", 4242, 4242, 07750, 01750},
      {"a/b/c/deep", 4242, 4242, 06755, 0755},
      {"another owner's", 4243, 4243, 06755, 06755},
      {"plain", 4242, 4242, 0755, 0755},
  };
  fs::create_directories(tree.path() / "a/b/c");
  fs::create_directory(tree.path() / "shared");
  ASSERT_EQ(::chown((tree.path() / "shared").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod((tree.path() / "shared").c_str(), 02775), 0);
  for (const auto& e : entries) {
    const fs::path p = tree.path() / e.path;
    write_file(p, 1);
    ASSERT_EQ(::chown(p.c_str(), e.uid, e.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), e.mode), 0);
  }
  const fs::path target = outside.path() / "target";
  write_file(target, 1);
  ASSERT_EQ(::chown(target.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
  fs::create_symlink(target, tree.path() / "link");

  EXPECT_EQ(disarm_set_id_files(tree.path().string(), 4242, 4242), 4u);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const auto& e : entries) EXPECT_EQ(mode_of(tree.path() / e.path), e.want) << e.path;
  EXPECT_EQ(mode_of(tree.path() / "shared"), 02775u);
  EXPECT_EQ(mode_of(target), 04755u);
  EXPECT_EQ(disarm_set_id_files((tree.path() / "missing").string(), 4242, 4242), 0u);
}

// ---- hand_over_tree -------------------------------------------------------------------

// A tree made by one owner (a worker that unpacked it) goes whole to
// another: every entry, links themselves and never what they name, hard
// links, FIFOs and a chain deeper than the walk's descriptor budget; the
// set-id bits root's change of owner clears come back, and nothing outside
// changes.
TEST(HandOverTree, EveryEntryBecomesTheNewOwnersWithItsModeAndNothingOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  TempDir tree;
  TempDir outside;
  const fs::path t = tree.path();
  const fs::path target = outside.path() / "target";
  write_file(target, 1);
  ASSERT_EQ(::chmod(target.c_str(), 04755), 0);

  struct Made {
    const char* path;
    ::mode_t mode;  // 0 for a link, whose mode does not count
  };
  const Made made[] = {
      {"setuid", 04755}, {"setgid", 02750}, {"shared", 02775}, {"shared/inside", 0640},
      {"a", 0755},       {"a/one", 0644},   {"b", 0700},       {"b/two", 0644},
      {"fifo", 0620},    {"out", 0},        {"up", 0},         {"dangling", 0},
  };
  fs::create_directories(t / "shared");
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  for (const char* file : {"setuid", "setgid", "shared/inside", "a/one"}) write_file(t / file, 1);
  fs::create_hard_link(t / "a/one", t / "b/two");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_symlink(target, t / "out");
  fs::create_symlink("..", t / "up");
  fs::create_symlink("nowhere", t / "dangling");
  fs::create_directory(t / "deep");
  deep_chain(t / "deep", 300, 1);
  // Everything the worker's, with the modes it made.
  ASSERT_EQ(std::system(("chown -hR 5151:5152 '" + t.string() + "'").c_str()), 0);
  for (const Made& m : made) {
    if (m.mode == 0) continue;
    ASSERT_EQ(::chmod((t / m.path).c_str(), m.mode), 0) << m.path;
  }

  ASSERT_TRUE(hand_over_tree(t.string(), 4242, 4243));

  std::size_t seen = 0;
  struct stat st {};
  ASSERT_EQ(::lstat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  for (auto it = fs::recursive_directory_iterator(t); it != fs::recursive_directory_iterator(); ++it, ++seen) {
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << it->path();
    EXPECT_EQ(st.st_gid, 4243u) << it->path();
  }
  EXPECT_GT(seen, 300u) << "the deep chain was walked";
  for (const Made& m : made) {
    if (m.mode == 0) continue;
    ASSERT_EQ(::lstat((t / m.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
  }
  EXPECT_TRUE(S_ISFIFO((::lstat((t / "fifo").c_str(), &st), st.st_mode)));
  struct stat one {}, two {};
  ASSERT_EQ(::lstat((t / "a/one").c_str(), &one), 0);
  ASSERT_EQ(::lstat((t / "b/two").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(one.st_nlink, 2u);
  // What the links name stays as it was.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(::lstat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(t.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  remove_deep(t / "deep");
}

TEST(HandOverTree, ALinkOrAFileAsTheRootIsRefusedAndNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  TempDir tree;
  TempDir outside;
  fs::create_symlink(outside.path(), tree.path() / "link");
  write_file(tree.path() / "file", 1);
  EXPECT_FALSE(hand_over_tree((tree.path() / "link").string(), 4242, 4243));
  EXPECT_FALSE(hand_over_tree((tree.path() / "file").string(), 4242, 4243));
  EXPECT_FALSE(hand_over_tree((tree.path() / "missing").string(), 4242, 4243));
  struct stat st {};
  for (const fs::path& p : {outside.path(), tree.path() / "link", tree.path() / "file"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
}

// The fallback where glibc lacks fchmodat's AT_SYMLINK_NOFOLLOW (EL8): a
// file, a directory and a FIFO get their modes, set-id bits included,
// without the FIFO being opened; a link is refused and what it names keeps
// its mode.
TEST(ChmodThroughProc, SetsEveryKindButALinkWithoutFollowing) {
  TempDir tree;
  TempDir outside;
  const fs::path t = tree.path();
  write_file(t / "file", 1);
  fs::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  const fs::path target = outside.path() / "target";
  write_file(target, 1);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, t / "link");
  const int dir = ::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Row {
    const char* name;
    ::mode_t mode;
  };
  for (const Row& row : {Row{"file", 04755}, Row{"dir", 02750}, Row{"fifo", 0620}}) {
    EXPECT_EQ(chmod_through_proc(dir, row.name, row.mode), 0) << row.name;
    struct stat st {};
    ASSERT_EQ(::lstat((t / row.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode) << row.name;
  }
  errno = 0;
  EXPECT_EQ(chmod_through_proc(dir, "link", 04777), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(chmod_through_proc(dir, "missing", 0644), -1);
  ::close(dir);
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(CurrentUid, IsTheOwnerOfTheProcessEntry) {
  auto uid = current_uid();
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, geteuid());
}

}  // namespace
}  // namespace qorin::core::process
